// Writes the compressed glTF inputs of the end-to-end previews into the
// folder given, one line each: "<name> <path>". The engine tests' own
// fixtures: real Draco streams, a meshopt stand-in nothing decodes, and a
// textured glb.
#include <filesystem>
#include <iostream>

#include "engine/engine_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: e2e_gltf_fixtures <folder>\n";
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path root = argv[1];
  for (const char* name : {"draco-triangle", "draco-quad", "meshopt-standin", "textured"}) {
    fs::create_directories(root / name);
  }
  using namespace yelt::testing;
  std::cout << "draco-triangle " << write_compressed_triangle(root / "draco-triangle", "KHR_draco_mesh_compression", true)
                                        .string()
            << "\n";
  std::cout << "draco-quad " << write_quantized_draco_quad(root / "draco-quad", true).string() << "\n";
  std::cout << "meshopt-standin "
            << write_compressed_triangle(root / "meshopt-standin", "EXT_meshopt_compression", true).string() << "\n";
  std::cout << "textured " << write_textured_glb(root / "textured").string() << "\n";
  return 0;
}
