// A shapefile is read whole or not at all: its .dbf must hold one record per
// shape of its .shx, under a header that can be read. The readers would
// otherwise give fewer features than the file has, or drop every attribute,
// without a word.
#pragma once

#include <filesystem>
#include <string>

namespace yelt::engine::vector {

// Throws EngineError saying what does not match. Does nothing when a side
// file is missing: that is reported where the input is checked.
void check_shapefile_members(const std::filesystem::path& shp);

// The code page to read a .dbf's text in when the shapefile declares none
// (no .cpg, no language driver id) and its text is not UTF-8: GBK when its
// bytes read as Chinese, else ISO-8859-1. Empty when there is nothing to assume.
std::string assumed_dbf_encoding(const std::filesystem::path& shp);

}  // namespace yelt::engine::vector
