// Vector conversions on GDAL/OGR: geojson, shp, kml, kmz and file geodatabases to geojson, shp, kml and kmz.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine_error.h"

namespace yelt::engine::vector {

// Writes the output at `output` (a shapefile at its .shp name) and answers the summary for the result record:
// feature_count, layer_count, layers, reprojected_to_wgs84, warnings. Throws EngineError with one line, or
// StopRequested; either way nothing is left at the output.
nlohmann::json convert(const std::filesystem::path& input, const std::string& source_format,
                       const std::string& target_format, const std::filesystem::path& output,
                       const nlohmann::json& params, const ProgressFn& progress);

// What a vector input holds; none when the path names no vector format, or is a .json that is not GeoJSON.
// Throws EngineError when the input cannot be read.
std::optional<nlohmann::json> probe(const std::filesystem::path& input);

}  // namespace yelt::engine::vector
