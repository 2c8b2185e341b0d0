// Reading a mesh input (glb, gltf, obj with its MTL and textures, fbx) into
// an assimp scene, with the checks that make a bad input fail clearly.
#pragma once

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_error.h"
#include "mesh/gltf_scene_facts.h"
#include "mesh/input_scope.h"
#include "mesh/material_textures.h"

namespace yelt::engine::mesh {

struct ImportedScene {
  // Outlives the importer, whose file access it confines.
  std::unique_ptr<InputScope> scope;
  std::string reader_document;  // what the importer reads in place of a glTF input
  std::unique_ptr<Assimp::Importer> importer;
  const aiScene* scene = nullptr;  // owned by the importer
  MaterialTextures textures;
  GltfSceneFacts gltf;  // read with the textures, for a glTF input
  std::vector<std::string> warnings;
};

enum class ImportDepth {
  kFull,     // triangulated, indexed, ready to write
  kSummary,  // enough to count and measure (the probe)
};

// Throws EngineError when the input is missing, not a readable file, does not
// look like its format, (a glb) declares chunks the file cannot hold, or (glTF)
// nests its nodes deeper than any reader may walk.
void check_mesh_input(const std::filesystem::path& input, const std::string& format);

// Throws EngineError with the reason when the input cannot be read or holds
// no triangles. A glTF input is checked and gathered as for a change of
// container, and read with its images embedded (see gltf_reader_document.h). Files are read only from the input's folder tree; a texture
// that is not found there leaves its material untextured, with a warning.
// Progress runs from `from` to `to` percent.
ImportedScene import_scene(const std::filesystem::path& input, const std::string& format, ImportDepth depth,
                           const ProgressFn& progress, double from, double to);

// Triangles, vertices and meshes of the triangle meshes only.
struct SceneCounts {
  uint64_t meshes = 0;
  uint64_t triangles = 0;
  uint64_t vertices = 0;
  uint64_t nodes = 0;
};
SceneCounts count_scene(const aiScene& scene);

// The world transform of every node, keyed by node.
std::map<const aiNode*, aiMatrix4x4> world_transforms(const aiScene& scene);

}  // namespace yelt::engine::mesh
