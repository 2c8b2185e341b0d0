// GDAL opens files by name, its side files too (a shapefile's .shx, .dbf,
// .prj and .cpg, every table of a geodatabase folder). Inputs are handed to
// it under a file-system prefix of ours, whose every open, look-up and
// listing resolves beneath the input's folder as the meshes' reads do (for
// a geodatabase, beneath the geodatabase folder itself): a link that leads
// out of the folder is not followed.
#pragma once

#include <filesystem>
#include <string>

#include "engine_formats.h"

namespace yelt::engine::vector {

// The prefix GDAL sees before a name inside the input's folder.
inline constexpr const char* kConfinedPrefix = "/vsiyelt-input/";

// The name under which GDAL reads `input`, confined to the input's folder.
// Throws EngineError when the input, one of a shapefile's side files or one
// of a geodatabase's tables lies outside that folder.
std::string confined_gdal_name(const std::filesystem::path& input, const FormatInfo& format);

}  // namespace yelt::engine::vector
