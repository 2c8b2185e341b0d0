// Checks an input path against its format and opens it with the format's own GDAL drivers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <gdal_priv.h>

#include "gdal_messages.h"
#include "engine_formats.h"
#include "kml_scan.h"

namespace yelt::engine::vector {

// An empty text when the path can be read as `format`; otherwise one line saying why not.
std::string check_vector_input(const std::filesystem::path& input, const FormatInfo& format);

struct OpenedInput {
  GDALDatasetUniquePtr dataset;
  std::string error;  // set when dataset is null
  KmlScan kml;        // of a KML or KMZ input
};

// Throws EngineError for a KML or KMZ input the reader cannot take safely.
OpenedInput open_vector_input(const std::filesystem::path& input, const FormatInfo& format,
                              const GdalMessages& messages);

// Bytes on disk: the file, a shapefile with its side files, or every file of a geodatabase folder.
std::uintmax_t vector_input_size(const std::filesystem::path& input, const FormatInfo& format);

std::string display_name(const std::filesystem::path& path);

}  // namespace yelt::engine::vector
