// An OBJ model as the engine's own reader takes it, up to the scene: the
// bytes before the first NUL are the model, those after it every material
// library it names.
#include <assimp/scene.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mesh/obj_parser.h"
#include "mesh/obj_scene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace yelt::engine::mesh;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t split = bytes.find('\0');
  const std::string_view model = bytes.substr(0, split);
  const std::string library(split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1));
  ObjParser parser("model.obj", "model.mtl", [&](const std::string&) -> std::optional<std::string> {
    if (split == std::string_view::npos) return std::nullopt;
    return library;
  });
  aiScene scene;
  try {
    // Small blocks, so that lines and continuations cross them.
    size_t at = 0;
    TextLines lines(
        [&](char* out, size_t n) {
          const size_t count = std::min(n, model.size() - at);
          std::copy_n(model.data() + at, count, out);
          at += count;
          return count;
        },
        7);
    parser.read(lines);
    build_obj_scene(parser.model(), "model.obj", scene);
  } catch (const std::runtime_error&) {
    return 0;
  }
  // Every index stays inside what the scene holds, and no mesh holds more
  // vertices than the text could describe.
  uint64_t vertices = 0;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh& mesh = *scene.mMeshes[m];
    vertices += mesh.mNumVertices;
    if (mesh.mMaterialIndex >= scene.mNumMaterials) std::abort();
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      const aiFace& face = mesh.mFaces[f];
      if (face.mNumIndices == 0) std::abort();
      for (unsigned i = 0; i < face.mNumIndices; ++i) {
        if (face.mIndices[i] >= mesh.mNumVertices) std::abort();
      }
    }
  }
  if (vertices > 2 * size) std::abort();
  for (unsigned c = 0; c < scene.mRootNode->mNumChildren; ++c) {
    const aiNode& node = *scene.mRootNode->mChildren[c];
    for (unsigned i = 0; i < node.mNumMeshes; ++i) {
      if (node.mMeshes[i] >= scene.mNumMeshes) std::abort();
    }
  }
  return 0;
}
