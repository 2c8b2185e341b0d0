/*
 * Holds the Brotli-compressed frontend table and decompresses an entry anew on each lookup,
 * caching nothing. It also answers the script hashes a page's policy should admit.
 */
#include "context/embedded_assets.h"

#include <brotli/decode.h>

namespace yelt {

// Output is drained through a 64 KiB stack buffer. The loop repeats while the decoder reports the
// buffer full, and each pass appends only the bytes actually written.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  size_t available_in = stored.size();
  const uint8_t* next_in = stored.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buffer[65536];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that ends early asks for more input; trailing bytes are not a stream either.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> EmbeddedAssets::lookup_asset(std::string_view path) const {
  const auto it = table_.assets.find(path);
  if (it == table_.assets.end()) return std::nullopt;
  // A stored stream that fails to decode answers none, the same as a missing path.
  return brotli_decompress(it->second);
}

std::vector<std::pair<std::string, std::span<const unsigned char>>> EmbeddedAssets::list_assets() const {
  return {table_.assets.begin(), table_.assets.end()};
}

// A page with no entry of its own still gets every global hash.
std::vector<std::string> EmbeddedAssets::page_script_hashes(std::string_view page) const {
  std::vector<std::string> hashes;
  if (const auto it = table_.page_script_hashes.find(page); it != table_.page_script_hashes.end()) hashes = it->second;
  hashes.insert(hashes.end(), table_.global_script_hashes.begin(), table_.global_script_hashes.end());
  return hashes;
}

}  // namespace yelt
