/*
 * Holds the engine's single format table and the lookups built on it: by canonical name, by a
 * path's extension, and the canonical spelling of a name a request gives. It also works out which
 * file a writer creates for an output path.
 */
#include "engine_formats.h"

#include <algorithm>

#include "common/ascii_text.h"

namespace yelt::engine {

const std::vector<FormatInfo>& engine_formats() {
  using K = FormatKind;
  const auto mesh = [](std::string_view name, std::string_view display, std::vector<std::string> extensions,
                       bool readable, bool writable) {
    // Mesh entries leave every vector-only field empty or null: no drivers, no write extension, no
    // WGS 84 or single-layer demands.
    return FormatInfo{name, display, K::kMesh, std::move(extensions), false, readable, writable, {}, nullptr, "",
                      false, false};
  };
  // Built once on the first call; the returned references and pointers stay valid for the rest of
  // the process.
  static const std::vector<FormatInfo> table = {
      mesh(kGlb, "glb", {".glb"}, true, true),
      mesh(kGltf, "glTF", {".gltf"}, true, true),
      mesh(kObj, "OBJ", {".obj"}, true, false),
      mesh(kFbx, "FBX", {".fbx"}, true, false),
      mesh(kTiles, "3D Tiles", {}, false, true),
      {kGeoJson, "GeoJSON", K::kVector, {".geojson", ".json"}, false, true, true, {"GeoJSON", nullptr}, "GeoJSON",
       ".geojson", true, true},
      {kShp, "shapefile", K::kVector, {".shp"}, false, true, true, {"ESRI Shapefile", nullptr}, "ESRI Shapefile",
       ".shp", false, true},
      // KML and KMZ are written by the engine's own writer (vector/kml_writer.h), not by a GDAL driver.
      {kKml, "KML", K::kVector, {".kml"}, false, true, true, {"LIBKML", "KML", nullptr}, nullptr, ".kml", true, false},
      {kKmz, "KMZ", K::kVector, {".kmz"}, false, true, true, {"LIBKML", nullptr}, nullptr, ".kmz", true, false},
      {kFileGdb, "file geodatabase", K::kVector, {".gdb"}, true, true, false, {"OpenFileGDB", nullptr}, nullptr, "",
       false, false},
  };
  return table;
}

// Exact match only, so the name must already be canonical.
const FormatInfo* find_format(std::string_view canonical_name) {
  for (const auto& format : engine_formats()) {
    if (format.name == canonical_name) return &format;
  }
  return nullptr;
}

// Example: " .JSON\n" is trimmed to ".JSON", loses its dot, is lowered to "json" and comes back as
// "geojson". A name of only blanks or dots becomes empty.
std::string canonical_format(std::string_view name) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  std::string out = ascii_lower(name);
  if (out == "json") return kGeoJson;
  if (out == "gdb") return kFileGdb;
  return out;
}

const FormatInfo* format_of_path(const std::filesystem::path& path) {
  // A folder given with a trailing separator has an empty file name; look at the folder's own name.
  const std::filesystem::path named = path.has_filename() ? path : path.parent_path();
  const std::string extension = ascii_lower(named.extension().string());
  // No extension at all, or a lone ".", names no format.
  if (extension.size() < 2) return nullptr;
  // The first entry listing the extension wins.
  for (const auto& format : engine_formats()) {
    if (std::find(format.extensions.begin(), format.extensions.end(), extension) != format.extensions.end()) {
      return &format;
    }
  }
  return nullptr;
}

// 3D Tiles is a mesh format but not readable, so it does not count as mesh input.
bool is_mesh_input(std::string_view format) {
  const FormatInfo* info = find_format(format);
  return info != nullptr && info->kind == FormatKind::kMesh && info->readable;
}

// Only shapefiles are renamed. "out.SHP" stays as it is, while "out.zip" and "out" both become
// "out.shp".
std::filesystem::path main_output_file(const std::filesystem::path& output, const FormatInfo& format) {
  if (format.name != kShp) return output;
  if (ascii_lower(output.extension().string()) == format.write_extension) return output;
  return std::filesystem::path(output).replace_extension(format.write_extension);
}

}  // namespace yelt::engine
