/*
 * Holds the fixed table of vector formats and two lookups over it: one by request name, one by an
 * input path's extension. canonical_format_name normalises a request name before
 * find_vector_format is called, so " .JSON" and "geojson" reach the same entry.
 */
#include "vector_formats.h"

#include <algorithm>

#include "common/ascii_text.h"

namespace yelt::engine::vector {

std::string canonical_format_name(std::string_view name) {
  // Trimming uses exactly these six ASCII blanks, so the result does not depend on the locale.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  std::string out = ascii_lower(name);
  // The aliases are folded after lowercasing, so "JSON" also gives "geojson".
  if (out == "json") return "geojson";
  if (out == "gdb") return "filegdb";
  return out;
}

const std::vector<VectorFormat>& vector_formats() {
  // The function-local static is built once, so the pointers the lookups return stay valid. Each
  // row follows VectorFormat's field order. The first row whose extensions match wins, and filegdb
  // has no write driver.
  static const std::vector<VectorFormat> formats = {
      {"geojson", "GeoJSON", {".geojson", ".json"}, false, {"GeoJSON", nullptr}, "GeoJSON", ".geojson", true, true},
      {"shp", "shapefile", {".shp"}, false, {"ESRI Shapefile", nullptr}, "ESRI Shapefile", ".shp", false, true},
      {"kml", "KML", {".kml"}, false, {"LIBKML", "KML", nullptr}, "LIBKML", ".kml", true, false},
      {"kmz", "KMZ", {".kmz"}, false, {"LIBKML", nullptr}, "LIBKML", ".kmz", true, false},
      {"filegdb", "file geodatabase", {".gdb"}, true, {"OpenFileGDB", nullptr}, nullptr, "", false, false},
  };
  return formats;
}

const VectorFormat* find_vector_format(std::string_view canonical_name) {
  for (const auto& format : vector_formats()) {
    // This is an exact comparison, so "JSON" finds nothing unless the caller canonicalises the
    // name first.
    if (format.name == canonical_name) return &format;
  }
  return nullptr;
}

const VectorFormat* vector_format_for_path(const std::filesystem::path& path) {
  // A folder given with a trailing separator has an empty file name; look at the folder's own name.
  std::filesystem::path named = path.has_filename() ? path : path.parent_path();
  // The extension keeps its dot and is lowercased, so "roads.SHP" gives ".shp". A name without a
  // dot gives "", which matches no row.
  const std::string extension = ascii_lower(named.extension().string());
  for (const auto& format : vector_formats()) {
    if (std::find(format.extensions.begin(), format.extensions.end(), extension) != format.extensions.end()) {
      return &format;
    }
  }
  return nullptr;
}

}  // namespace yelt::engine::vector
