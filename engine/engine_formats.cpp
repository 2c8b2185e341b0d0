#include "engine_formats.h"

#include <algorithm>
#include <cctype>

#include "common/ascii_text.h"
#include "vector/vector_conversion.h"

namespace yelt::engine {
namespace {

struct FormatExtensions {
  const char* format;
  std::vector<std::string> extensions;
};

const std::vector<FormatExtensions>& format_table() {
  static const std::vector<FormatExtensions> table = {
      {kGlb, {"glb"}},         {kGltf, {"gltf"}},       {kObj, {"obj"}},       {kFbx, {"fbx"}},
      {"geojson", {"geojson", "json"}}, {"shp", {"shp"}}, {"kml", {"kml"}},     {"kmz", {"kmz"}},
      {"filegdb", {"gdb"}},
  };
  return table;
}

}  // namespace

std::string canonical_format(std::string_view name) {
  const auto first = name.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = name.find_last_not_of(" \t\r\n\f\v");
  std::string out = ascii_lower(name.substr(first, last - first + 1));
  out.erase(0, out.find_first_not_of('.') == std::string::npos ? out.size() : out.find_first_not_of('.'));
  if (out == "json") return "geojson";
  if (out == "gdb") return "filegdb";
  return out;
}

std::optional<std::string> format_of_path(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty() && path.has_parent_path() && !path.has_filename()) ext = path.parent_path().extension().string();
  if (ext.size() < 2) return std::nullopt;
  ext = ascii_lower(ext.substr(1));
  for (const auto& entry : format_table()) {
    if (std::find(entry.extensions.begin(), entry.extensions.end(), ext) != entry.extensions.end()) return entry.format;
  }
  return std::nullopt;
}

bool is_mesh_input(std::string_view format) {
  return format == kGlb || format == kGltf || format == kObj || format == kFbx;
}

std::vector<EngineDirection> engine_directions() {
  std::vector<EngineDirection> out;
  for (const char* source : {kGlb, kGltf, kObj, kFbx}) {
    // glTF outputs pass the Khronos validator; a tile set is checked for its
    // structure and each of its contents by the same validator.
    out.push_back({source, kGlb, "validated", "khronos-gltf-validator", {}});
    out.push_back({source, kGltf, "validated", "khronos-gltf-validator", {}});
    out.push_back({source, kTiles, "implemented", "tileset-structure+khronos-gltf-validator", {kGlb}});
  }
  for (const auto& d : vector::directions()) {
    out.push_back({canonical_format(d.source), canonical_format(d.target), "validated", "ogr-read-back", {}});
  }
  return out;
}

std::optional<EngineDirection> find_direction(std::string_view source, std::string_view target) {
  for (auto& d : engine_directions()) {
    if (d.source == source && d.target == target) return d;
  }
  return std::nullopt;
}

}  // namespace yelt::engine
