// Turning an imported scene into glTF: materials with their embedded base
// colour images, primitives, and the node hierarchy.
#pragma once

#include <assimp/scene.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

#include "engine_error.h"
#include "mesh/gltf_builder.h"
#include "mesh/scene_import.h"

namespace yelt::engine::mesh {

// Writes each scene material into one builder the first time it is used.
class MaterialWriter {
 public:
  MaterialWriter(const ImportedScene& scene, GltfBuilder& builder) : scene_(scene), builder_(builder) {}
  int material(unsigned scene_material);
  size_t material_count() const { return materials_.size(); }
  size_t texture_count() const { return textures_.size(); }

 private:
  const ImportedScene& scene_;
  GltfBuilder& builder_;
  std::map<unsigned, int> materials_;
  std::map<unsigned, int> textures_;
};

// The triangles of one mesh (all of them, or the listed faces), positions
// and normals carried through `world` when given.
Primitive primitive_from_mesh(const aiMesh& mesh, const aiMatrix4x4* world, const std::vector<unsigned>* faces);

struct WrittenCounts {
  uint64_t meshes = 0;
  uint64_t primitives = 0;
  uint64_t nodes = 0;
  uint64_t triangles = 0;
  uint64_t vertices = 0;
  uint64_t materials = 0;
  uint64_t textures = 0;
};

// The whole scene with its node hierarchy, as .glb or .gltf at `output`.
WrittenCounts write_scene_gltf(const ImportedScene& scene, const std::filesystem::path& output, bool binary,
                               const ProgressFn& progress, double from, double to);

}  // namespace yelt::engine::mesh
