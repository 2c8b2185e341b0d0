// What a glTF document says that its mesh reader leaves out of the scene and
// a baked output needs: which nodes a skin's joints are, the morph weights a
// node sets for its mesh, and how KHR_texture_transform places textures.
#pragma once

#include <assimp/scene.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/material_textures.h"

namespace yelt::engine::mesh {

struct GltfSceneFacts {
  bool present = false;  // the scene was read from a glTF document
  // Per skinned node, the joint node of each bone of its meshes.
  std::map<const aiNode*, std::vector<const aiNode*>> joints;
  // Per node that sets them, the morph weights that replace its mesh's own.
  std::map<const aiNode*, std::vector<float>> morph_weights;
  // Per scene material, the extensions tile contents carry as the document
  // wrote them (an object of extension name to value).
  std::map<unsigned, nlohmann::json> material_extensions;
};

// From the document the reader read (a glb, or a gltf) and the scene it made
// of it. Fills `textures.uv_transforms`; a texture
// whose transform names a second set of texture coordinates is left out. What
// cannot be honoured is said in `warnings`.
GltfSceneFacts read_gltf_scene_facts(std::string_view document, const aiScene& scene, MaterialTextures& textures,
                                     std::vector<std::string>& warnings);

}  // namespace yelt::engine::mesh
