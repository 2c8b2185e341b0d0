/*
 * Turns an imported assimp scene into a glTF document held by a GltfBuilder, then writes it.
 * write_scene_gltf walks the node tree from the root, turning each used scene mesh into one
 * primitive with primitive_from_mesh, and each distinct list of meshes on a node into one glTF
 * mesh. primitive_from_mesh joins corners with equal attributes through VertexMerger, so
 * face-by-face input comes out indexed. MaterialWriter converts a material, and its textures and
 * images, on first use and caches their indices, so shared ones are written once. Once the
 * document is built, the importer's scene is freed before the file is written.
 */
#include "mesh/scene_to_gltf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <assimp/GltfMaterial.h>

namespace yelt::engine::mesh {
using nlohmann::json;

namespace {

// Used both as the key in a material's extensions and to tell whether a glTF input already carried
// a strength.
constexpr const char* kEmissiveStrength = "KHR_materials_emissive_strength";

// Clamps a factor into glTF's 0 to 1 range; a non-finite value becomes 1. For example 1.7 gives 1,
// -0.2 gives 0, NaN gives 1.
float unit(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 1.0f; }

bool is_identity(const aiMatrix4x4& m) { return m.IsIdentity(); }

}  // namespace

// Answers the glTF index for a scene material index. The result is cached in materials_, so a
// repeat call adds nothing. An index past mNumMaterials still gets a material with the defaults
// below: white, metallic 0, roughness 1.
int MaterialWriter::material(unsigned scene_material) {
  if (auto it = materials_.find(scene_material); it != materials_.end()) return it->second;
  const aiScene& scene = *scene_.scene;
  json material = {{"name", "material"}};
  aiColor4D color(1, 1, 1, 1);
  aiColor3D emissive(0, 0, 0);
  float metallic = 0;
  float roughness = 1;
  bool double_sided = false;
  bool opaque = false;
  if (scene_material < scene.mNumMaterials) {
    const aiMaterial& m = *scene.mMaterials[scene_material];
    aiString name;
    if (m.Get(AI_MATKEY_NAME, name) == AI_SUCCESS && name.length > 0) material["name"] = name.C_Str();
    // Without a base colour, the diffuse colour supplies rgb and the opacity supplies alpha. Each
    // Get leaves its default in place when the key is absent.
    if (m.Get(AI_MATKEY_BASE_COLOR, color) != AI_SUCCESS) {
      aiColor3D diffuse(1, 1, 1);
      m.Get(AI_MATKEY_COLOR_DIFFUSE, diffuse);
      float opacity = 1;
      m.Get(AI_MATKEY_OPACITY, opacity);
      color = aiColor4D(diffuse.r, diffuse.g, diffuse.b, opacity);
    }
    m.Get(AI_MATKEY_COLOR_EMISSIVE, emissive);
    m.Get(AI_MATKEY_METALLIC_FACTOR, metallic);
    m.Get(AI_MATKEY_ROUGHNESS_FACTOR, roughness);
    int two_sided = 0;
    if (m.Get(AI_MATKEY_TWOSIDED, two_sided) == AI_SUCCESS) double_sided = two_sided != 0;
    aiString alpha_mode;
    if (m.Get(AI_MATKEY_GLTF_ALPHAMODE, alpha_mode) == AI_SUCCESS) {
      const std::string mode = alpha_mode.C_Str();
      // A glTF material says how its alpha is used: opaque ignores it.
      opaque = mode == "OPAQUE";
      // OPAQUE writes no alphaMode, but the opaque flag stops the BLEND guess further down.
      if (mode == "MASK" || mode == "BLEND") material["alphaMode"] = mode;
      float cutoff = 0.5f;
      // A cutoff is written only for MASK, and only when present and not negative.
      if (mode == "MASK" && m.Get(AI_MATKEY_GLTF_ALPHACUTOFF, cutoff) == AI_SUCCESS && cutoff >= 0) {
        material["alphaCutoff"] = cutoff;
      }
    }
  }
  json pbr = {{"baseColorFactor", {unit(color.r), unit(color.g), unit(color.b), unit(color.a)}},
              {"metallicFactor", unit(metallic)},
              {"roughnessFactor", unit(roughness)}};
  // With no stated mode, an alpha below 1 after clamping turns blending on; for example an OBJ
  // opacity of 0.4 gives BLEND.
  if (!material.contains("alphaMode") && !opaque && unit(color.a) < 1.0f) material["alphaMode"] = "BLEND";
  const MaterialTextures& textures = scene_.textures;
  if (const MaterialTexture* t = textures.find(scene_material, TextureSlot::kBaseColor)) {
    pbr["baseColorTexture"] = {{"index", texture(*t)}};
  }
  if (const MaterialTexture* t = textures.find(scene_material, TextureSlot::kMetallicRoughness)) {
    pbr["metallicRoughnessTexture"] = {{"index", texture(*t)}};
  }
  if (const MaterialTexture* t = textures.find(scene_material, TextureSlot::kNormal)) {
    material["normalTexture"] = {{"index", texture(*t)}};
    // The normal scale is written as given, while the occlusion strength below is clamped.
    if (t->scale) material["normalTexture"]["scale"] = *t->scale;
  }
  if (const MaterialTexture* t = textures.find(scene_material, TextureSlot::kOcclusion)) {
    material["occlusionTexture"] = {{"index", texture(*t)}};
    if (t->scale) material["occlusionTexture"]["strength"] = unit(*t->scale);
  }
  json extensions = json::object();
  // Extensions read from a glTF input form the starting set, so a strength they carry wins over
  // one computed below.
  if (const auto carried = scene_.gltf.material_extensions.find(scene_material);
      carried != scene_.gltf.material_extensions.end()) {
    extensions = carried->second;
  }
  // Emission is its factor times its texture: a texture with no factor given would not show.
  const bool emissive_map = textures.find(scene_material, TextureSlot::kEmissive) != nullptr;
  if (emissive_map || (emissive.r > 0 || emissive.g > 0 || emissive.b > 0)) {
    // glTF's factor stops at 1: a brighter colour (OBJ's Ke, FBX's colour times its factor) is its
    // hue at a strength, which clamping each channel would shift.
    float strongest = 1;
    // Starts at 1, so only channels above 1 raise it; non-finite channels are skipped. For
    // example, Ke (2, 1, 0) gives a strength of 2 and a factor of (1, 0.5, 0).
    for (const float c : {emissive.r, emissive.g, emissive.b}) {
      if (std::isfinite(c)) strongest = std::max(strongest, c);
    }
    // When the input already carried a strength, the colour is not divided and is clamped channel
    // by channel instead.
    if (strongest > 1 && !extensions.contains(kEmissiveStrength)) {
      emissive = aiColor3D(emissive.r / strongest, emissive.g / strongest, emissive.b / strongest);
      extensions[kEmissiveStrength] = {{"emissiveStrength", strongest}};
    }
    // All channels at zero after clamping happens with an emissive texture and no colour; white is
    // written then, so the texture shows.
    const bool dark = !(unit(emissive.r) > 0 || unit(emissive.g) > 0 || unit(emissive.b) > 0);
    material["emissiveFactor"] = dark ? json{1, 1, 1} : json{unit(emissive.r), unit(emissive.g), unit(emissive.b)};
  }
  if (emissive_map) {
    material["emissiveTexture"] = {{"index", texture(*textures.find(scene_material, TextureSlot::kEmissive))}};
  }
  material["pbrMetallicRoughness"] = std::move(pbr);
  if (double_sided) material["doubleSided"] = true;
  // Each extension the material uses is listed once in extensionsUsed, which is created on first
  // need.
  if (!extensions.empty()) {
    json& doc = builder_.doc();
    if (!doc.contains("extensionsUsed")) doc["extensionsUsed"] = json::array();
    for (const auto& [name, value] : extensions.items()) {
      (void)value;
      if (std::find(doc["extensionsUsed"].begin(), doc["extensionsUsed"].end(), name) == doc["extensionsUsed"].end()) {
        doc["extensionsUsed"].push_back(name);
      }
    }
    material["extensions"] = std::move(extensions);
  }
  // The new material's index is its position after appending, and that is what the cache keeps.
  json& materials = builder_.doc()["materials"];
  materials.push_back(std::move(material));
  const int index = static_cast<int>(materials.size() - 1);
  materials_[scene_material] = index;
  return index;
}

// The key pairs the image index with the sampler's JSON text. The same image sampled the same way
// is one glTF texture, while a different sampler makes a new texture that shares the image. Each
// image is added to the builder once.
int MaterialWriter::texture(const MaterialTexture& t) {
  const json sampler = {{"magFilter", t.mag_filter.value_or(9729)},
                        {"minFilter", t.min_filter.value_or(9987)},
                        {"wrapS", t.wrap_s},
                        {"wrapT", t.wrap_t}};
  const auto key = std::make_pair(t.image, sampler.dump());
  if (auto it = textures_.find(key); it != textures_.end()) return it->second;
  auto image = images_.find(t.image);
  if (image == images_.end()) {
    const TextureImage& bytes = scene_.textures.images[t.image];
    image = images_.emplace(t.image, builder_.add_image(bytes.bytes, bytes.mime)).first;
  }
  return textures_[key] = builder_.add_texture(image->second, sampler);
}

namespace {

// Merges vertices whose position, normal and texture coordinate are equal, so
// a mesh read face by face (OBJ) is written indexed.
class VertexMerger {
 public:
  // The table size is a power of two, at least 1024 and at least twice the expected count, so a
  // mask can replace a modulo. For example, an expected 3000 doubles 1024 up to 8192.
  VertexMerger(Primitive& p, size_t expected) : p_(p) {
    size_t size = 1024;
    while (size < expected * 2) size *= 2;
    slots_.assign(size, 0);
  }

  // Uses linear probing, where 0 marks an empty slot, so slots store index + 1. A new vertex
  // appends its attributes to the primitive; an equal one returns the existing index. Growing once
  // more than half the slots are used keeps an empty slot for every probe to end on.
  uint32_t add(const float* position, const float* normal, const float* uv, const float* color) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = first_slot(position, normal, uv, color, mask);; i = (i + 1) & mask) {
      const uint32_t slot = slots_[i];
      if (slot == 0) {
        const auto index = static_cast<uint32_t>(p_.positions.size() / 3);
        p_.positions.insert(p_.positions.end(), position, position + 3);
        if (normal) p_.normals.insert(p_.normals.end(), normal, normal + 3);
        if (uv) p_.uvs.insert(p_.uvs.end(), uv, uv + 2);
        if (color) p_.colors.insert(p_.colors.end(), color, color + 4);
        slots_[i] = index + 1;
        if (++count_ * 2 > slots_.size()) grow();
        return index;
      }
      if (same(slot - 1, position, normal, uv, color)) return slot - 1;
    }
  }

 private:
  // FNV-1a over the attributes' bits, folded onto the table.
  static size_t first_slot(const float* position, const float* normal, const float* uv, const float* color,
                           size_t mask) {
    uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](const float* v, int n) {
      for (int i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &v[i], 4);
        h = (h ^ bits) * 1099511628211ull;
      }
    };
    mix(position, 3);
    if (normal) mix(normal, 3);
    if (uv) mix(uv, 2);
    if (color) mix(color, 4);
    // The mask keeps only the low bits, so the high bits are folded into them first.
    return (h ^ (h >> 29)) & mask;
  }

  // Compares bit patterns, so 0.0 and -0.0 count as different. Which attributes are compared
  // depends on the null pointers, which stay the same for every call on one mesh.
  bool same(uint32_t index, const float* position, const float* normal, const float* uv, const float* color) const {
    return std::memcmp(&p_.positions[size_t{index} * 3], position, 12) == 0 &&
           (!normal || std::memcmp(&p_.normals[size_t{index} * 3], normal, 12) == 0) &&
           (!uv || std::memcmp(&p_.uvs[size_t{index} * 2], uv, 8) == 0) &&
           (!color || std::memcmp(&p_.colors[size_t{index} * 4], color, 16) == 0);
  }

  // Doubles the table and re-hashes each stored index from the primitive's arrays. An empty array
  // stands for a missing attribute, matching the null pointers add was given.
  void grow() {
    std::vector<uint32_t> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, 0);
    const size_t mask = slots_.size() - 1;
    for (uint32_t slot : old) {
      if (slot == 0) continue;
      const size_t index = slot - 1;
      size_t i = first_slot(&p_.positions[index * 3], p_.normals.empty() ? nullptr : &p_.normals[index * 3],
                            p_.uvs.empty() ? nullptr : &p_.uvs[index * 2],
                            p_.colors.empty() ? nullptr : &p_.colors[index * 4], mask);
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  Primitive& p_;
  std::vector<uint32_t> slots_;
  size_t count_ = 0;
};

}  // namespace

// Builds an indexed triangle list. merged remembers each source vertex's output index, so each
// source vertex is converted once. `faces`, when given, picks the faces to use; faces that are not
// triangles are skipped. A pose replaces positions and normals.
Primitive primitive_from_mesh(const aiMesh& mesh, const MeshPose* pose, const std::vector<unsigned>* faces,
                              const UvTransform* uv_transform) {
  Primitive p;
  const bool has_normals = mesh.HasNormals();
  const bool has_uvs = mesh.HasTextureCoords(0);
  const bool has_colors = mesh.HasVertexColors(0);
  const size_t face_count = faces ? faces->size() : mesh.mNumFaces;
  // Expects the smaller of the vertex count and three per face; for example 10000 vertices and 500
  // faces expect 1500.
  VertexMerger merger(p, std::min<size_t>(mesh.mNumVertices, face_count * 3));
  constexpr uint32_t kUnseen = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> merged(mesh.mNumVertices, kUnseen);
  auto vertex = [&](unsigned source) -> uint32_t {
    uint32_t& slot = merged[source];
    if (slot != kUnseen) return slot;
    float position[3] = {mesh.mVertices[source].x, mesh.mVertices[source].y, mesh.mVertices[source].z};
    if (pose) {
      double at[3];
      pose->position(source, at);
      for (int a = 0; a < 3; ++a) position[a] = static_cast<float>(at[a]);
    }
    float normal[3];
    if (has_normals) {
      aiVector3D n = mesh.mNormals[source];
      if (pose) {
        n = pose->normal(source);
      } else {
        const float length = n.Length();
        // Without a pose, normals are normalised; a zero-length or non-finite normal becomes (0,
        // 0, 1).
        n = length > 1e-12f && std::isfinite(length) ? n / length : aiVector3D(0, 0, 1);
      }
      normal[0] = n.x, normal[1] = n.y, normal[2] = n.z;
    }
    float uv[2];
    if (has_uvs) {
      // Readers give texture coordinates with v up; glTF counts v downwards.
      uv[0] = mesh.mTextureCoords[0][source].x;
      // For example, v = 0.25 becomes 0.75; any UV transform applies to the flipped value.
      uv[1] = 1.0f - mesh.mTextureCoords[0][source].y;
      if (uv_transform) uv_transform->apply(uv);
    }
    float color[4];
    if (has_colors) {
      const aiColor4D& c = mesh.mColors[0][source];
      color[0] = unit(c.r), color[1] = unit(c.g), color[2] = unit(c.b), color[3] = unit(c.a);
    }
    slot = merger.add(position, has_normals ? normal : nullptr, has_uvs ? uv : nullptr, has_colors ? color : nullptr);
    return slot;
  };
  p.indices.reserve(face_count * 3);
  for (size_t k = 0; k < face_count; ++k) {
    const aiFace& face = mesh.mFaces[faces ? (*faces)[k] : k];
    if (face.mNumIndices != 3) continue;
    // A mirroring placement turns the surface inside out unless the corners turn with it.
    const bool reversed = pose && pose->reverses(face);
    // Reversed corners go in order 0, 2, 1.
    for (const unsigned c : {0u, reversed ? 2u : 1u, reversed ? 1u : 2u}) p.indices.push_back(vertex(face.mIndices[c]));
  }
  return p;
}

WrittenCounts write_scene_gltf(ImportedScene& imported, const std::filesystem::path& output, bool binary,
                               const ProgressFn& progress, double from, double to) {
  const aiScene& scene = *imported.scene;
  GltfBuilder builder;
  MaterialWriter materials(imported, builder);
  WrittenCounts counts;
  // A map keyed by a node's mesh list, so nodes with equal lists share one glTF mesh. A value of
  // -1 records a list without a triangle primitive, and such a node gets no "mesh".
  std::map<unsigned, json> primitives;  // one per scene mesh, shared by every node that uses it
  std::map<std::vector<unsigned>, int> meshes;
  // At least 1, so a scene without meshes does not divide by zero.
  const double total = std::max(1u, scene.mNumMeshes);

  auto primitive_of = [&](unsigned mesh_index) -> const json* {
    if (auto it = primitives.find(mesh_index); it != primitives.end()) return &it->second;
    const aiMesh& mesh = *scene.mMeshes[mesh_index];
    // A mesh without triangles is not cached, so it is looked at again on each use. Counts grow
    // only when a primitive is stored, so a shared mesh is counted once.
    if (!(mesh.mPrimitiveTypes & aiPrimitiveType_TRIANGLE)) return nullptr;
    const auto uv = imported.textures.uv_transforms.find(mesh.mMaterialIndex);
    Primitive p = primitive_from_mesh(mesh, nullptr, nullptr,
                                      uv == imported.textures.uv_transforms.end() ? nullptr : &uv->second);
    if (p.indices.empty()) return nullptr;
    p.material = materials.material(mesh.mMaterialIndex);
    counts.triangles += p.indices.size() / 3;
    counts.vertices += p.positions.size() / 3;
    ++counts.primitives;
    // Primitives fill the first 90% of the range. For example, from 0 to 100 with 4 meshes, the
    // first primitive reports 22.5 and the second 45.
    report_or_stop(progress, from + (to - from) * 0.9 * static_cast<double>(primitives.size() + 1) / total, "writing meshes");
    return &(primitives[mesh_index] = builder.add_primitive(p));
  };

  std::function<int(const aiNode&)> add_node = [&](const aiNode& node) -> int {
    json out = json::object();
    if (node.mName.length > 0) out["name"] = node.mName.C_Str();
    // An identity transform writes no TRS. Otherwise the decomposed parts are written only where
    // they differ from the defaults.
    if (!is_identity(node.mTransformation)) {
      aiVector3D scaling, position;
      aiQuaternion rotation;
      node.mTransformation.Decompose(scaling, rotation, position);
      rotation.Normalize();
      if (position != aiVector3D(0, 0, 0)) out["translation"] = {position.x, position.y, position.z};
      if (rotation.x != 0 || rotation.y != 0 || rotation.z != 0) out["rotation"] = {rotation.x, rotation.y, rotation.z, rotation.w};
      if (scaling != aiVector3D(1, 1, 1)) out["scale"] = {scaling.x, scaling.y, scaling.z};
    }
    std::vector<unsigned> mesh_list(node.mMeshes, node.mMeshes + node.mNumMeshes);
    if (!mesh_list.empty()) {
      auto found = meshes.find(mesh_list);
      if (found == meshes.end()) {
        json list = json::array();
        for (unsigned m : mesh_list) {
          if (const json* p = primitive_of(m)) list.push_back(*p);
        }
        found = meshes.emplace(mesh_list, list.empty() ? -1 : builder.add_mesh(std::move(list))).first;
      }
      if (found->second >= 0) out["mesh"] = found->second;
    }
    json children = json::array();
    // Children are added before their parent, so each parent's index is higher than its children's
    // and the root comes last.
    for (unsigned c = 0; c < node.mNumChildren; ++c) children.push_back(add_node(*node.mChildren[c]));
    if (!children.empty()) out["children"] = std::move(children);
    json& nodes = builder.doc()["nodes"];
    nodes.push_back(std::move(out));
    ++counts.nodes;
    return static_cast<int>(nodes.size() - 1);
  };

  const int root = add_node(*scene.mRootNode);
  builder.doc()["scenes"] = json::array({{{"nodes", {root}}}});
  builder.doc()["scene"] = 0;
  counts.meshes = static_cast<uint64_t>(std::count_if(meshes.begin(), meshes.end(), [](const auto& m) { return m.second >= 0; }));
  counts.materials = materials.material_count();
  counts.textures = materials.texture_count();
  // Meshes that no node references are never written, so they alone do not avoid this error.
  if (counts.triangles == 0) throw EngineError("no node of the input shows a triangle mesh");
  report_or_stop(progress, from + (to - from) * 0.95, "writing file");
  // Everything needed is in the builder now: give the scene's memory back first.
  imported.importer->FreeScene();
  imported.scene = nullptr;
  builder.write(output, binary);
  return counts;
}

}  // namespace yelt::engine::mesh
