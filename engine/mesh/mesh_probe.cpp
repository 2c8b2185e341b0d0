/*
 * Summarises a mesh input as JSON for the probe command. A glTF container goes to probe_gltf after
 * its input check. Only when that gives nothing does it go through the summary-depth scene import
 * that every other format uses. From the imported scene come the counts, a world-space bounding
 * box of the triangle meshes, the textures the materials name with whether each is embedded or can
 * be found, and the import's warnings.
 */
#include "mesh/mesh_probe.h"

#include <limits>

#include "engine_formats.h"
#include "input_folder.h"
#include "mesh/gltf_container.h"
#include "mesh/gltf_probe.h"
#include "mesh/scene_import.h"
#include "mesh/texture_files.h"

namespace yelt::engine::mesh {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Only base colour, diffuse and normal maps are listed. An identical entry seen again, under
// another type or material, is skipped by a linear search.
json texture_list(const ImportedScene& imported) {
  const aiScene& scene = *imported.scene;
  json out = json::array();
  TextureFiles files(*imported.scope);
  for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
    const aiMaterial& material = *scene.mMaterials[m];
    for (aiTextureType type : {aiTextureType_BASE_COLOR, aiTextureType_DIFFUSE, aiTextureType_NORMALS}) {
      for (unsigned i = 0; i < material.GetTextureCount(type); ++i) {
        aiString name;
        if (material.GetTexture(type, i, &name) != AI_SUCCESS || name.length == 0) continue;
        const bool embedded = scene.GetEmbeddedTexture(name.C_Str()) != nullptr;
        const bool found = embedded || files.find(name.C_Str()).file.has_value();
        json entry = {{"name", name.C_Str()}, {"embedded", embedded}, {"found", found}};
        if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
      }
    }
  }
  return out;
}

}  // namespace

json probe_mesh(const fs::path& input, const std::string& format) {
  if (is_gltf_container(format)) {
    check_mesh_input(input, format);
    if (auto probed = probe_gltf(input, format)) return *probed;
  }
  ImportedScene imported = import_scene(input, format, ImportDepth::kSummary, nullptr, 0, 0);
  const aiScene& scene = *imported.scene;
  const SceneCounts counts = count_scene(scene);
  // Both bounds start inverted, so the first vertex sets them. When no vertex is seen, lo[0] stays
  // above hi[0] and the box is left out.
  double lo[3] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
  double hi[3] = {std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
  for (const auto& [node, world] : world_transforms(scene)) {
    for (unsigned i = 0; i < node->mNumMeshes; ++i) {
      const aiMesh& mesh = *scene.mMeshes[node->mMeshes[i]];
      // A mesh with any triangles counts whole, including vertices used only by its lines or
      // points.
      if (!(mesh.mPrimitiveTypes & aiPrimitiveType_TRIANGLE)) continue;
      for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
        const aiVector3D p = world * mesh.mVertices[v];
        const double at[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
          lo[a] = std::min(lo[a], at[a]);
          hi[a] = std::max(hi[a], at[a]);
        }
      }
    }
  }
  const uint64_t size = open_input_file(input).size;
  json info = {{keys::kFormat, format},
               {keys::kKind, "mesh"},
               {keys::kSizeBytes, size},
               {keys::kMeshCount, counts.meshes},
               {keys::kTriangleCount, counts.triangles},
               {keys::kVertexCount, counts.vertices},
               {keys::kNodeCount, counts.nodes},
               {keys::kMaterialCount, scene.mNumMaterials},
               {"animation_count", scene.mNumAnimations},
               {"textures", texture_list(imported)},
               // Mesh files carry no geographic reference: coordinates are the model's own.
               {keys::kCrs, nullptr}};
  if (lo[0] <= hi[0]) {
    info[keys::kBoundingBox] = {{"min", {lo[0], lo[1], lo[2]}}, {"max", {hi[0], hi[1], hi[2]}}};
  }
  info[keys::kWarnings] = imported.warnings;
  return info;
}

}  // namespace yelt::engine::mesh
