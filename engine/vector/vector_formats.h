// The vector formats this module reads and writes, and the GDAL drivers behind them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace yelt::engine::vector {

struct VectorFormat {
  std::string_view name;                  // the format name used in requests ("geojson")
  std::string_view display_name;          // for messages ("GeoJSON")
  std::vector<std::string> extensions;    // accepted input extensions, lower case with the dot
  bool folder_input = false;              // the input is a folder (file geodatabase)
  std::vector<const char*> read_drivers;  // GDAL drivers that may open it, null-terminated
  const char* write_driver = nullptr;     // GDAL driver that writes it; null when never a target
  std::string_view write_extension;       // extension of the file the driver is given
  bool needs_wgs84 = false;               // coordinates must be WGS 84 longitude/latitude
  bool single_layer = false;              // one layer per file: several input layers are merged
};

// Lower case, trimmed, leading dots removed; "json" and "gdb" fold to "geojson" and "filegdb".
std::string canonical_format_name(std::string_view name);

const VectorFormat* find_vector_format(std::string_view canonical_name);

// The format an input path's extension names, or null.
const VectorFormat* vector_format_for_path(const std::filesystem::path& path);

const std::vector<VectorFormat>& vector_formats();

}  // namespace yelt::engine::vector
