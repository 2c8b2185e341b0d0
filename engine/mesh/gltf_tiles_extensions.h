// The glTF extensions the way to 3D Tiles honours, in one table: what it
// applies while reading, what tile contents carry as they are, and what it
// cannot read at all, and what has no place in tiles. Every other extension a document uses is named in a
// warning, and a document that requires one is refused by name.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace yelt::engine::mesh {

enum class TilesExtension {
  kApplied,      // read into the scene (decoded, placed, made plain)
  kCarried,      // a material's extension, written into the tile contents as it is
  kUnreadImages, // images the reader cannot take: only a fallback image is read
  kUndecoded,    // a compression nothing here decodes: only a fallback buffer is read
  kNoPlace,      // what it adds (lights) has no place in tiles: left out, each named in a warning
  kLeftOut,      // not in the table
};

TilesExtension tiles_extension(std::string_view name);

// Throws EngineError for a required extension other than an applied, carried
// or placeless one, naming it. Answers the warnings naming what the tile
// contents are written without: the used extensions, and what the placeless
// ones held (none when nothing is left out).
std::vector<std::string> check_tiles_extensions(const nlohmann::ordered_json& doc, const std::string& format);

// Takes `name` out of the document's extensionsUsed and extensionsRequired,
// once what it stands for has been made plain for the reader.
void drop_extension_name(nlohmann::ordered_json& doc, std::string_view name);

}  // namespace yelt::engine::mesh
