// An ObjModel as an assimp scene: a root node named after the file with one
// child per object, one mesh per object and material, a vertex for every
// face corner (the post-processing steps join and triangulate them).
#pragma once

#include <assimp/scene.h>

#include <string>

#include "mesh/obj_model.h"

namespace yelt::engine::mesh {

// Fills the empty `scene`. Throws std::runtime_error when a face refers to a
// vertex, texture coordinate or normal the file does not have, or when the
// file holds no faces.
void build_obj_scene(const ObjModel& model, const std::string& model_name, aiScene& scene);

}  // namespace yelt::engine::mesh
