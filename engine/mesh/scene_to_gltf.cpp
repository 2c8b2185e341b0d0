#include "mesh/scene_to_gltf.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <assimp/GltfMaterial.h>

namespace yelt::engine::mesh {
using nlohmann::json;

namespace {

float unit(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 1.0f; }

bool is_identity(const aiMatrix4x4& m) { return m.IsIdentity(); }

void push_normal(std::vector<float>& out, aiVector3D n) {
  const float length = n.Length();
  if (!(length > 1e-12f) || !std::isfinite(length)) {
    n = aiVector3D(0, 0, 1);
  } else {
    n /= length;
  }
  out.insert(out.end(), {n.x, n.y, n.z});
}

}  // namespace

int MaterialWriter::material(unsigned scene_material) {
  if (auto it = materials_.find(scene_material); it != materials_.end()) return it->second;
  const aiScene& scene = *scene_.scene;
  json material = {{"name", "material"}};
  aiColor4D color(1, 1, 1, 1);
  float metallic = 0;
  float roughness = 1;
  bool double_sided = false;
  if (scene_material < scene.mNumMaterials) {
    const aiMaterial& m = *scene.mMaterials[scene_material];
    aiString name;
    if (m.Get(AI_MATKEY_NAME, name) == AI_SUCCESS && name.length > 0) material["name"] = name.C_Str();
    if (m.Get(AI_MATKEY_BASE_COLOR, color) != AI_SUCCESS) {
      aiColor3D diffuse(1, 1, 1);
      m.Get(AI_MATKEY_COLOR_DIFFUSE, diffuse);
      float opacity = 1;
      m.Get(AI_MATKEY_OPACITY, opacity);
      color = aiColor4D(diffuse.r, diffuse.g, diffuse.b, opacity);
    }
    m.Get(AI_MATKEY_METALLIC_FACTOR, metallic);
    m.Get(AI_MATKEY_ROUGHNESS_FACTOR, roughness);
    int two_sided = 0;
    if (m.Get(AI_MATKEY_TWOSIDED, two_sided) == AI_SUCCESS) double_sided = two_sided != 0;
    aiString alpha_mode;
    if (m.Get(AI_MATKEY_GLTF_ALPHAMODE, alpha_mode) == AI_SUCCESS) {
      const std::string mode = alpha_mode.C_Str();
      if (mode == "MASK" || mode == "BLEND") material["alphaMode"] = mode;
      float cutoff = 0.5f;
      if (mode == "MASK" && m.Get(AI_MATKEY_GLTF_ALPHACUTOFF, cutoff) == AI_SUCCESS && cutoff >= 0) {
        material["alphaCutoff"] = cutoff;
      }
    }
  }
  json pbr = {{"baseColorFactor", {unit(color.r), unit(color.g), unit(color.b), unit(color.a)}},
              {"metallicFactor", unit(metallic)},
              {"roughnessFactor", unit(roughness)}};
  if (!material.contains("alphaMode") && unit(color.a) < 1.0f) material["alphaMode"] = "BLEND";
  if (auto image = scene_.base_color_images.find(scene_material); image != scene_.base_color_images.end()) {
    auto tex = textures_.find(scene_material);
    if (tex == textures_.end()) {
      tex = textures_.emplace(scene_material, builder_.add_texture(builder_.add_image(image->second.bytes, image->second.mime))).first;
    }
    pbr["baseColorTexture"] = {{"index", tex->second}};
  }
  material["pbrMetallicRoughness"] = std::move(pbr);
  if (double_sided) material["doubleSided"] = true;
  json& materials = builder_.doc()["materials"];
  materials.push_back(std::move(material));
  const int index = static_cast<int>(materials.size() - 1);
  materials_[scene_material] = index;
  return index;
}

Primitive primitive_from_mesh(const aiMesh& mesh, const aiMatrix4x4* world, const std::vector<unsigned>* faces) {
  Primitive p;
  const bool has_normals = mesh.HasNormals();
  const bool has_uvs = mesh.HasTextureCoords(0);
  aiMatrix3x3 normal_matrix;
  if (world) normal_matrix = aiMatrix3x3(*world).Inverse().Transpose();
  constexpr uint32_t kUnused = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> remap(mesh.mNumVertices, kUnused);
  auto vertex = [&](unsigned source) -> uint32_t {
    uint32_t& slot = remap[source];
    if (slot != kUnused) return slot;
    slot = static_cast<uint32_t>(p.positions.size() / 3);
    aiVector3D v = mesh.mVertices[source];
    if (world) v = *world * v;
    p.positions.insert(p.positions.end(), {v.x, v.y, v.z});
    if (has_normals) push_normal(p.normals, world ? normal_matrix * mesh.mNormals[source] : mesh.mNormals[source]);
    if (has_uvs) {
      const aiVector3D& uv = mesh.mTextureCoords[0][source];
      p.uvs.insert(p.uvs.end(), {uv.x, uv.y});
    }
    return slot;
  };
  auto add_face = [&](unsigned f) {
    const aiFace& face = mesh.mFaces[f];
    if (face.mNumIndices != 3) return;
    for (unsigned k = 0; k < 3; ++k) p.indices.push_back(vertex(face.mIndices[k]));
  };
  if (faces) {
    p.indices.reserve(faces->size() * 3);
    for (unsigned f : *faces) add_face(f);
  } else {
    p.positions.reserve(size_t{mesh.mNumVertices} * 3);
    p.indices.reserve(size_t{mesh.mNumFaces} * 3);
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) add_face(f);
  }
  return p;
}

WrittenCounts write_scene_gltf(const ImportedScene& imported, const std::filesystem::path& output, bool binary,
                               const ProgressFn& progress, double from, double to) {
  const aiScene& scene = *imported.scene;
  GltfBuilder builder;
  MaterialWriter materials(imported, builder);
  WrittenCounts counts;
  std::map<unsigned, json> primitives;  // one per scene mesh, shared by every node that uses it
  std::map<std::vector<unsigned>, int> meshes;
  const double total = std::max(1u, scene.mNumMeshes);

  auto primitive_of = [&](unsigned mesh_index) -> const json* {
    if (auto it = primitives.find(mesh_index); it != primitives.end()) return &it->second;
    const aiMesh& mesh = *scene.mMeshes[mesh_index];
    if (!(mesh.mPrimitiveTypes & aiPrimitiveType_TRIANGLE)) return nullptr;
    Primitive p = primitive_from_mesh(mesh, nullptr, nullptr);
    if (p.indices.empty()) return nullptr;
    p.material = materials.material(mesh.mMaterialIndex);
    counts.triangles += p.indices.size() / 3;
    counts.vertices += p.positions.size() / 3;
    ++counts.primitives;
    report_or_stop(progress, from + (to - from) * 0.9 * static_cast<double>(primitives.size() + 1) / total, "writing meshes");
    return &(primitives[mesh_index] = builder.add_primitive(p));
  };

  std::function<int(const aiNode&)> add_node = [&](const aiNode& node) -> int {
    json out = json::object();
    if (node.mName.length > 0) out["name"] = node.mName.C_Str();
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
  if (counts.triangles == 0) throw EngineError("no node of the input shows a triangle mesh");
  report_or_stop(progress, from + (to - from) * 0.95, "writing file");
  builder.write(output, binary);
  return counts;
}

}  // namespace yelt::engine::mesh
