/*
 * Runs one mesh conversion and returns its JSON summary. A change between glTF containers is first
 * offered to change_gltf_container, whose result ends the conversion when it gives one. Otherwise
 * the scene is imported (progress 0 to 50) and written as a tile set or a single glTF or GLB into
 * a staging path (50 to 99). That path is committed as the last step. The summary carries written
 * counts, the tile count, any anchor, and the parameter and import warnings in that order.
 */
#include "mesh/mesh_conversion.h"

#include <cmath>

#include "engine_formats.h"
#include "mesh/gltf_container.h"
#include "mesh/scene_import.h"
#include "mesh/scene_to_gltf.h"
#include "output_staging.h"

namespace yelt::engine::mesh {
using nlohmann::json;

namespace {

// A number parameter: absent, null or an empty text is none.
std::optional<double> number_param(const json& params, const char* key) {
  const auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) {
    const double v = it->get<double>();
    if (!std::isfinite(v)) throw EngineError(std::string("parameter ") + key + " is not a finite number");
    return v;
  }
  if (it->is_string()) {
    const std::string text = it->get<std::string>();
    // Text of only spaces and tabs counts as absent, like null.
    if (text.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
    try {
      size_t used = 0;
      // stod skips leading whitespace, and only spaces or tabs may follow the number. So "12.5 "
      // is taken, while "12.5m" and "nan" (not finite) fall through to the error below, as do
      // booleans and arrays.
      const double v = std::stod(text, &used);
      if (text.find_first_not_of(" \t", used) == std::string::npos && std::isfinite(v)) return v;
    } catch (const std::exception&) {
    }
  }
  throw EngineError(std::string("parameter ") + key + " must be a number");
}

json counts_json(const WrittenCounts& c) {
  return {{keys::kMeshCount, c.meshes},       {keys::kPrimitiveCount, c.primitives}, {keys::kNodeCount, c.nodes},
          {keys::kTriangleCount, c.triangles}, {keys::kVertexCount, c.vertices},     {keys::kMaterialCount, c.materials},
          {keys::kTextureCount, c.textures}};
}

}  // namespace

TilesetOptions tileset_options(const json& params, std::vector<std::string>& warnings) {
  TilesetOptions options;
  const auto lon = number_param(params, "anchor_lon");
  const auto lat = number_param(params, "anchor_lat");
  const auto alt = number_param(params, "anchor_alt");
  // Longitude and latitude come both or neither; altitude alone is accepted but not used.
  if (lon.has_value() != lat.has_value()) throw EngineError("parameters anchor_lon and anchor_lat must be given together");
  if (lon) {
    if (*lon < -180 || *lon > 180) throw EngineError("parameter anchor_lon must lie between -180 and 180");
    if (*lat < -90 || *lat > 90) throw EngineError("parameter anchor_lat must lie between -90 and 90");
    // Altitude defaults to 0 when only longitude and latitude are given.
    options.anchor = Anchor{*lon, *lat, alt.value_or(0)};
  } else if (alt && *alt != 0) {
    warnings.push_back("anchor_alt is used only with anchor_lon and anchor_lat; the tile set keeps local coordinates");
  }
  // Only a boolean true draws the warning; any other value of use_draco is ignored.
  if (auto it = params.find("use_draco"); it != params.end() && it->is_boolean() && it->get<bool>()) {
    warnings.push_back("Draco compression is not available; tiles were written uncompressed");
  }
  return options;
}

json convert_mesh(const std::filesystem::path& input, const std::string& source_format, const std::string& target_format,
                  const std::filesystem::path& output, const json& params, const ProgressFn& progress) {
  if (is_gltf_container(source_format) && is_gltf_container(target_format)) {
    // When no summary comes back, the conversion goes on through the full import below.
    if (auto summary = change_gltf_container(input, source_format, output, target_format == kGlb, progress)) return *summary;
  }
  std::vector<std::string> warnings;
  TilesetOptions options;
  // Tile-set parameters are checked before the import, so a bad parameter fails before any
  // reading.
  if (target_format == kTiles) options = tileset_options(params, warnings);
  report_or_stop(progress, 0, "reading mesh");
  ImportedScene scene = import_scene(input, source_format, ImportDepth::kFull, progress, 0, 50);
  warnings.insert(warnings.end(), scene.warnings.begin(), scene.warnings.end());
  // commit comes after every write and the final progress report, so an exception at any earlier
  // step never reaches it.
  OutputStaging staging(output);
  json summary;
  if (target_format == kTiles) {
    const TilesetCounts counts = write_scene_tileset(scene, staging.path(), options, progress, 50, 99);
    summary = counts_json(counts.written);
    summary[keys::kTileCount] = counts.tiles;
    if (options.anchor) {
      summary["anchor"] = {{"longitude", options.anchor->longitude},
                           {"latitude", options.anchor->latitude},
                           {"height", options.anchor->height}};
    }
  } else {
    const WrittenCounts counts = write_scene_gltf(scene, staging.path(), target_format == kGlb, progress, 50, 99);
    summary = counts_json(counts);
    // A single glTF or GLB output counts as one tile.
    summary[keys::kTileCount] = 1;
  }
  summary[keys::kWarnings] = warnings;
  report_or_stop(progress, 99, "finishing");
  staging.commit();
  return summary;
}

}  // namespace yelt::engine::mesh
