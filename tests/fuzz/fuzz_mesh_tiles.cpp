// A glTF or glb input converted to a 3D Tiles tile set, the whole way through
// the mesh importer and the tile writer: bytes that begin "glTF" are a glb,
// anything else a .gltf document.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine_error.h"
#include "engine_formats.h"
#include "mesh/mesh_conversion.h"
#include "support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace yelt::engine;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const bool glb = bytes.rfind("glTF", 0) == 0;
  const yelt::testing::TempDir dir;
  const auto input = dir / (glb ? "model.glb" : "model.gltf");
  yelt::testing::write_file(input, bytes);
  try {
    (void)mesh::convert_mesh(input, glb ? kGlb : kGltf, kTiles, dir / "tiles", nlohmann::json::object(), nullptr);
  } catch (const EngineError&) {
  } catch (const std::runtime_error&) {
    // assimp's own exceptions, surfaced by the importer as errors
  }
  return 0;
}
