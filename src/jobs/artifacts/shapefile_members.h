// Which files make up a shapefile. The main file and its side files may differ
// in the letter case of their extensions (an output staged as artifact.SHP
// with artifact.shx), as they may on file systems that ignore case; the
// validity test, the export and the registry all find members the same way.
#pragma once

#include <filesystem>
#include <optional>

namespace yelt {

// Every member extension, main file first, in the order they are exported.
inline constexpr const char* kShapefileMemberExtensions[] = {"shp", "shx", "dbf", "prj", "cpg", "qpj"};
// The members without which a shapefile is not valid.
inline constexpr const char* kShapefileRequiredExtensions[] = {"shp", "shx", "dbf"};

// The main file's path: `path` itself when its extension is "shp" in any
// letter case, else `path` with that extension.
std::filesystem::path shapefile_main_path(const std::filesystem::path& path);

// The member with extension `ext` beside `main` as it lies on disk: the exact
// name when it is a regular file, else the first regular file (links
// followed) whose name is the stem and `ext` in any letter case.
std::optional<std::filesystem::path> find_shapefile_member(const std::filesystem::path& main, const char* ext);

}  // namespace yelt
