// An FBX scene as its reader gives it, made to say what glTF and 3D Tiles
// say: in metres, and with what the outputs leave out named.
#pragma once

#include <assimp/scene.h>

#include <string>
#include <vector>

namespace yelt::engine::mesh {

// The file's unit (its UnitScaleFactor, centimetres to one unit; FBX's
// default is 1, one unit a centimetre) in metres, or 1 when the scene
// declares none that makes sense.
double fbx_metres_per_unit(const aiScene& scene);

// Scales the whole scene from the file's unit to metres, through its root
// node's transform: every node below keeps its own transform exactly.
void fbx_to_metres(aiScene& scene);

// The warning naming the blend shapes of the scene's meshes, which the
// outputs are written without; empty when there are none.
std::string fbx_blend_shapes_warning(const aiScene& scene);

}  // namespace yelt::engine::mesh
