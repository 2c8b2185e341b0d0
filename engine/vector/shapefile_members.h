// A shapefile is read whole or not at all: its .dbf must hold one record per
// shape of its .shx, under a header that can be read. The readers would
// otherwise give fewer features than the file has, or drop every attribute,
// without a word. Its side files are read beneath the input's folder only.
#pragma once

#include <filesystem>
#include <string>

#include "confined_files.h"

namespace yelt::engine::vector {

// The line refusing a side file `member` of `shp_name` that leads out of the input's folder
// (kOutside) or is one of the program's own files (kProgramFile).
std::string member_refused_text(const std::string& shp_name, const std::string& member, ConfinedOpen status);

// The side file of the shapefile `shp_name` with `lower_extension` (".dbf"), in lower or else upper case as it
// lies in `folder`, opened beneath it. Throws EngineError when it leads out of the folder or is one of the
// program's own files.
ConfinedFile open_shapefile_member(const ConfinedFolder& folder, const std::string& shp_name,
                                   const char* lower_extension);

// Throws EngineError saying what does not match. Does nothing when a side
// file is missing: that is reported where the input is checked.
void check_shapefile_members(const std::filesystem::path& shp);

// The code page to read a .dbf's text in when the shapefile declares none
// (no .cpg, no language driver id) and its text is not UTF-8: GBK when its
// bytes read as Chinese, else ISO-8859-1. Empty when there is nothing to assume.
std::string assumed_dbf_encoding(const std::filesystem::path& shp);

// The code page the shapefile's .cpg declares, as written there (trimmed); empty without one.
std::string declared_code_page(const std::filesystem::path& shp);

// The name the reader knows `declared` by when it would not take it as written: common desktop GIS programs
// write "ANSI 1250", which is CP1250. Empty when the reader takes `declared` as it is.
std::string reader_code_page(const std::string& declared);

}  // namespace yelt::engine::vector
