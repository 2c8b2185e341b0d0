// A shapefile is read whole or not at all: its .dbf must hold one record per
// shape of its .shx, under a header that can be read. The readers would
// otherwise give fewer features than the file has, or drop every attribute,
// without a word.
#pragma once

#include <filesystem>

namespace yelt::engine::vector {

// Throws EngineError saying what does not match. Does nothing when a side
// file is missing: that is reported where the input is checked.
void check_shapefile_members(const std::filesystem::path& shp);

}  // namespace yelt::engine::vector
