// Turning an imported scene into glTF: materials with their embedded base
// colour images, primitives, and the node hierarchy.
#pragma once

#include <assimp/scene.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine_error.h"
#include "mesh/gltf_builder.h"
#include "mesh/mesh_pose.h"
#include "mesh/scene_import.h"

namespace yelt::engine::mesh {

// Writes each scene material into one builder the first time it is used.
class MaterialWriter {
 public:
  MaterialWriter(const ImportedScene& scene, GltfBuilder& builder) : scene_(scene), builder_(builder) {}
  int material(unsigned scene_material);
  size_t material_count() const { return materials_.size(); }
  // Images written, each once however many textures sample it.
  size_t texture_count() const { return images_.size(); }

 private:
  int texture(const MaterialTexture& texture);

  const ImportedScene& scene_;
  GltfBuilder& builder_;
  std::map<unsigned, int> materials_;
  std::map<size_t, int> images_;                            // scene image -> glTF image
  std::map<std::pair<size_t, std::string>, int> textures_;  // scene image and sampler -> glTF texture
};

// The triangles of one mesh (all of them, or the listed faces), positions
// and normals placed by `pose` when given, texture coordinates carried
// through `uv` when given.
Primitive primitive_from_mesh(const aiMesh& mesh, const MeshPose* pose, const std::vector<unsigned>* faces,
                              const UvTransform* uv);

struct WrittenCounts {
  uint64_t meshes = 0;
  uint64_t primitives = 0;
  uint64_t nodes = 0;
  uint64_t triangles = 0;
  uint64_t vertices = 0;
  uint64_t materials = 0;
  uint64_t textures = 0;
};

// The whole scene with its node hierarchy, as .glb or .gltf at `output`. The
// scene is freed once its data is in the document, before the file is written.
WrittenCounts write_scene_gltf(ImportedScene& scene, const std::filesystem::path& output, bool binary,
                               const ProgressFn& progress, double from, double to);

}  // namespace yelt::engine::mesh
