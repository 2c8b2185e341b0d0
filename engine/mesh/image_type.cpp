/*
 * Names an image's media type by matching its first bytes against each format's fixed signature,
 * and tells which of those types core glTF embeds without an extension.
 */
#include "mesh/image_type.h"

namespace yelt::engine::mesh {

std::optional<std::string> sniffed_image_type(std::string_view bytes) {
  constexpr std::string_view kPng("\x89PNG\r\n\x1A\n", 8);
  constexpr std::string_view kJpeg("\xFF\xD8\xFF", 3);
  constexpr std::string_view kKtx2("\xABKTX 20\xBB\r\n\x1A\n", 12);
  if (bytes.substr(0, kPng.size()) == kPng) return "image/png";
  if (bytes.substr(0, kJpeg.size()) == kJpeg) return "image/jpeg";
  // WebP needs the length check first: substr(8, 4) throws for input shorter than eight bytes,
  // while the other prefix tests just compare unequal on short input.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (bytes.substr(0, kKtx2.size()) == kKtx2) return "image/ktx2";
  return std::nullopt;
}

bool is_core_gltf_image(std::string_view type) { return type == "image/png" || type == "image/jpeg"; }

}  // namespace yelt::engine::mesh
