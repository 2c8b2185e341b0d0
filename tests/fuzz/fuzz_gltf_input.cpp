// A glTF input as the engine reads it: the glb chunk table checked against
// the file's size, and the data URIs a document may carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine_error.h"
#include "mesh/data_uri.h"
#include "mesh/glb_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace yelt::engine;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const mesh::ReadAt read_at = [&](uint64_t offset, char* out, size_t n) {
    if (offset > size || n > size - offset) return false;
    std::memcpy(out, data + offset, n);
    return true;
  };
  try {
    const mesh::GlbLayout layout = mesh::read_glb_layout(size, read_at);
    // An accepted layout never points past the end of the file.
    if (layout.json.offset + layout.json.length > size) std::abort();
    if (layout.bin && layout.bin->offset + layout.bin->length > size) std::abort();
  } catch (const EngineError&) {
  }
  if (const auto decoded = mesh::decode_data_uri(bytes)) {
    // Decoding never yields more bytes than the text holds.
    if (decoded->bytes.size() > size) std::abort();
  }
  return 0;
}
