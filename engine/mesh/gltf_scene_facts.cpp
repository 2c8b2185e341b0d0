#include "mesh/gltf_scene_facts.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "mesh/gltf_tiles_extensions.h"

namespace yelt::engine::mesh {
using nlohmann::json;

namespace {

// JSON text with every string longer than `longest` bytes emptied: a gltf
// carries its buffer as one base64 string, which is not wanted here and
// would otherwise be held once more while it is parsed.
std::string without_long_strings(std::string_view text, size_t longest) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find('"', at);
    if (open == std::string_view::npos) break;
    size_t close = open + 1;
    while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    out.append(text.substr(at, open + 1 - at));
    if (close >= text.size()) return out;  // unterminated: the parse fails on it
    if (close - open - 1 <= longest) out.append(text.substr(open + 1, close - open - 1));
    out.push_back('"');
    at = close + 1;
  }
  out.append(text.substr(at));
  return out;
}

// The JSON of a glb or gltf, without the members that carry data: only the
// scene's structure and the materials are wanted here.
json structure_of(std::string_view document) {
  std::string_view text = document;
  if (document.substr(0, 4) == "glTF" && document.size() >= 20) {
    uint32_t length = 0;
    std::memcpy(&length, document.data() + 12, 4);
    text = document.substr(20, length);
  }
  const json::parser_callback_t keep = [](int depth, json::parse_event_t event, json& parsed) {
    if (event != json::parse_event_t::key || depth != 1) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    return key == "scene" || key == "scenes" || key == "nodes" || key == "skins" || key == "materials" ||
           key == "meshes";
  };
  const std::string kept = without_long_strings(text, 4096);
  json doc = json::parse(kept, keep, false);
  return doc.is_object() ? doc : json::object();
}

const json& member(const json& object, const char* key) {
  static const json kNone;
  if (!object.is_object()) return kNone;
  const auto it = object.find(key);
  return it == object.end() ? kNone : *it;
}

std::optional<size_t> index_of(const json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<size_t>();
}

std::string node_name(const aiNode& node) {
  return node.mName.length > 0 ? "\"" + std::string(node.mName.C_Str()) + "\"" : "(unnamed)";
}

// glTF node index -> the scene node the reader made of it. The reader builds
// its tree as the document's (one root used as is, several under a new one),
// so the two are walked side by side.
std::map<size_t, const aiNode*> match_nodes(const json& doc, const aiScene& scene) {
  std::map<size_t, const aiNode*> out;
  const json& nodes = member(doc, "nodes");
  const json& scenes = member(doc, "scenes");
  const size_t chosen = index_of(member(doc, "scene")).value_or(0);
  if (!scenes.is_array() || chosen >= scenes.size() || !nodes.is_array() || !scene.mRootNode) return out;
  const json& roots = member(scenes[chosen], "nodes");
  if (!roots.is_array()) return out;
  std::function<bool(const json&, const aiNode*)> match = [&](const json& index, const aiNode* node) {
    const auto i = index_of(index);
    if (!i || *i >= nodes.size() || out.count(*i)) return false;
    const json& children = member(nodes[*i], "children");
    const size_t count = children.is_array() ? children.size() : 0;
    if (node->mNumChildren != count) return false;
    out[*i] = node;
    for (size_t c = 0; c < count; ++c) {
      if (!match(children[c], node->mChildren[c])) return false;
    }
    return true;
  };
  bool matched = true;
  if (roots.size() == 1) {
    matched = match(roots[0], scene.mRootNode);
  } else if (scene.mRootNode->mNumChildren == roots.size()) {
    for (size_t r = 0; r < roots.size() && matched; ++r) matched = match(roots[r], scene.mRootNode->mChildren[r]);
  } else {
    matched = false;
  }
  if (!matched) out.clear();
  return out;
}

void read_skins_and_weights(const json& doc, const aiScene& scene, const std::map<size_t, const aiNode*>& by_index,
                            GltfSceneFacts& facts, std::vector<std::string>& warnings) {
  const json& nodes = member(doc, "nodes");
  const json& skins = member(doc, "skins");
  for (const auto& [index, node] : by_index) {
    const json& source = nodes[index];
    if (const json& weights = member(source, "weights"); weights.is_array()) {
      std::vector<float> values;
      for (const json& w : weights) values.push_back(w.is_number() ? w.get<float>() : 0.0f);
      facts.morph_weights[node] = std::move(values);
    }
    const auto skin = index_of(member(source, "skin"));
    if (!skin || node->mNumMeshes == 0) continue;
    const json& joints = skins.is_array() && *skin < skins.size() ? member(skins[*skin], "joints") : json();
    std::vector<const aiNode*> joint_nodes;
    for (const json& joint : joints.is_array() ? joints : json::array()) {
      const auto j = index_of(joint);
      const auto found = j ? by_index.find(*j) : by_index.end();
      if (found == by_index.end()) break;
      joint_nodes.push_back(found->second);
    }
    bool usable = joints.is_array() && joint_nodes.size() == joints.size() && !joint_nodes.empty();
    for (unsigned m = 0; m < node->mNumMeshes && usable; ++m) {
      usable = scene.mMeshes[node->mMeshes[m]]->mNumBones == joint_nodes.size();
    }
    if (!usable) {
      warnings.push_back("the skin of node " + node_name(*node) +
                         " was not applied: its mesh is written in its bind pose under the node's own transform");
      continue;
    }
    facts.joints[node] = std::move(joint_nodes);
  }
}

// The reader's material index -> the document's. The reader numbers
// materials in the order it first meets them while walking the scene, not as
// the document does: each is found through the primitives of a node's mesh,
// one reader mesh per primitive that has triangles, in order.
std::map<unsigned, size_t> match_materials(const json& doc, const aiScene& scene,
                                           const std::map<size_t, const aiNode*>& by_index) {
  std::map<unsigned, size_t> out;
  const json& nodes = member(doc, "nodes");
  const json& meshes = member(doc, "meshes");
  for (const auto& [index, node] : by_index) {
    const auto mesh = index_of(member(nodes[index], "mesh"));
    if (!mesh || !meshes.is_array() || *mesh >= meshes.size()) continue;
    const json& primitives = member(meshes[*mesh], "primitives");
    if (!primitives.is_array()) continue;
    std::vector<const json*> drawn;  // points and lines were dropped
    for (const json& primitive : primitives) {
      const auto mode = index_of(member(primitive, "mode")).value_or(4);
      if (mode >= 4 && mode <= 6) drawn.push_back(&primitive);
    }
    if (drawn.size() != node->mNumMeshes) continue;
    for (unsigned k = 0; k < node->mNumMeshes; ++k) {
      const auto material = index_of(member(*drawn[k], "material"));
      if (material && node->mMeshes[k] < scene.mNumMeshes) {
        out.emplace(scene.mMeshes[node->mMeshes[k]]->mMaterialIndex, *material);
      }
    }
  }
  return out;
}

const json& texture_info(const json& material, TextureSlot slot) {
  const json& pbr = member(material, "pbrMetallicRoughness");
  switch (slot) {
    case TextureSlot::kBaseColor: return member(pbr, "baseColorTexture");
    case TextureSlot::kMetallicRoughness: return member(pbr, "metallicRoughnessTexture");
    case TextureSlot::kNormal: return member(material, "normalTexture");
    case TextureSlot::kOcclusion: return member(material, "occlusionTexture");
    case TextureSlot::kEmissive: return member(material, "emissiveTexture");
  }
  return member(material, "");
}

float number_at(const json& array, size_t i, float fallback) {
  return array.is_array() && i < array.size() && array[i].is_number() ? array[i].get<float>() : fallback;
}

// Every role's transform is written with the one set of texture coordinates
// the output has: the base colour's is applied (else the first textured
// role's), and a role placed otherwise is said.
void read_texture_transforms(const json& doc, const aiScene& scene, const std::map<unsigned, size_t>& by_material,
                             MaterialTextures& textures, std::vector<std::string>& warnings) {
  const json& materials = member(doc, "materials");
  if (!materials.is_array()) return;
  constexpr TextureSlot kSlots[] = {TextureSlot::kBaseColor, TextureSlot::kMetallicRoughness, TextureSlot::kNormal,
                                    TextureSlot::kOcclusion, TextureSlot::kEmissive};
  for (const auto& [m, source] : by_material) {
    if (m >= scene.mNumMaterials || source >= materials.size()) continue;
    aiString written;
    scene.mMaterials[m]->Get(AI_MATKEY_NAME, written);
    const std::string name = written.C_Str();
    std::vector<std::pair<TextureSlot, UvTransform>> placed;
    for (const TextureSlot slot : kSlots) {
      if (!textures.find(m, slot)) continue;
      const json& extension = member(member(texture_info(materials[source], slot), "extensions"), "KHR_texture_transform");
      UvTransform transform;
      if (extension.is_object()) {
        const json& offset = member(extension, "offset");
        const json& scale = member(extension, "scale");
        transform.offset[0] = number_at(offset, 0, 0);
        transform.offset[1] = number_at(offset, 1, 0);
        transform.scale[0] = number_at(scale, 0, 1);
        transform.scale[1] = number_at(scale, 1, 1);
        const json& rotation = member(extension, "rotation");
        transform.rotation = rotation.is_number() ? rotation.get<float>() : 0.0f;
        if (const auto set = index_of(member(extension, "texCoord")); set && *set != 0) {
          textures.by_material.erase({m, slot});
          warnings.push_back("the " + std::string(texture_slot_role(slot)) + " texture of material " + name +
                             " uses a second set of texture coordinates; material " + name +
                             (slot == TextureSlot::kBaseColor ? " is left untextured"
                                                              : " is left without its " +
                                                                    std::string(texture_slot_role(slot)) + " texture"));
          continue;
        }
      }
      placed.emplace_back(slot, transform);
    }
    place_textures(m, name, placed, textures, warnings);
  }
}

// The extensions tile contents carry, found on the scene material each
// document material became. Every material a drawn primitive uses is found
// (the reader's tree and meshes mirror the document's); one that is not
// belongs to a mesh no node draws, which the tiles do not hold.
void read_carried_extensions(const json& doc, const std::map<unsigned, size_t>& by_material, GltfSceneFacts& facts) {
  const json& materials = member(doc, "materials");
  if (!materials.is_array()) return;
  for (const auto& [m, source] : by_material) {
    if (source >= materials.size()) continue;
    const json& extensions = member(materials[source], "extensions");
    if (!extensions.is_object()) continue;
    for (const auto& [name, value] : extensions.items()) {
      if (tiles_extension(name) == TilesExtension::kCarried) facts.material_extensions[m][name] = value;
    }
  }
}

}  // namespace

GltfSceneFacts read_gltf_scene_facts(std::string_view document, const aiScene& scene, MaterialTextures& textures,
                                     std::vector<std::string>& warnings) {
  GltfSceneFacts facts;
  facts.present = true;
  const json doc = structure_of(document);
  const auto by_index = match_nodes(doc, scene);
  const auto by_material = match_materials(doc, scene, by_index);
  read_texture_transforms(doc, scene, by_material, textures, warnings);
  read_carried_extensions(doc, by_material, facts);
  if (by_index.empty()) {
    for (const json& node : member(doc, "nodes").is_array() ? member(doc, "nodes") : json::array()) {
      if (member(node, "skin").is_number()) {
        warnings.push_back("skins were not applied: skinned meshes are written in their bind pose");
        break;
      }
    }
    return facts;
  }
  read_skins_and_weights(doc, scene, by_index, facts, warnings);
  return facts;
}

}  // namespace yelt::engine::mesh
