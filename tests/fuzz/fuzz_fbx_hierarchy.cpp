// An FBX file as the engine reads it before the FBX reader does: the
// hierarchy of its models and the nesting of its records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mesh/fbx_hierarchy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto hierarchy =
      yelt::engine::mesh::read_fbx_hierarchy(std::string_view(reinterpret_cast<const char*>(data), size));
  // Every link names a model that exists.
  for (const auto& children : hierarchy.children) {
    for (uint64_t child : children) {
      if (child >= hierarchy.children.size()) std::abort();
    }
  }
  // No file holds more nested records than it has bytes.
  if (hierarchy.record_depth > size) std::abort();
  return 0;
}
