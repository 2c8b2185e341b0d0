// The type of an image told from its first bytes: names and declared media
// types are often wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yelt::engine::mesh {

// "image/png", "image/jpeg", "image/webp" or "image/ktx2"; none for anything else.
std::optional<std::string> sniffed_image_type(std::string_view bytes);

// Whether glTF embeds an image of `type` without an extension.
bool is_core_gltf_image(std::string_view type);

}  // namespace yelt::engine::mesh
