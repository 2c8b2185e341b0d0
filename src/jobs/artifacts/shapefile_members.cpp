/*
 * Finds the files of a shapefile on disk. shapefile_main_path turns any member path into the main
 * file's path. find_shapefile_member then looks beside that main file for one side file, first by
 * its exact name and then by scanning the folder for a name that differs only in the extension's
 * letter case.
 */
#include "jobs/artifacts/shapefile_members.h"

#include <string>
#include <system_error>

#include "common/ascii_text.h"
#include "jobs/path_ops.h"

namespace yelt {
namespace fs = std::filesystem;

fs::path shapefile_main_path(const fs::path& path) {
  if (ascii_lower(name_extension(path)) == "shp") return path;
  return with_extension(path, "shp");
}

std::optional<fs::path> find_shapefile_member(const fs::path& main, const char* ext) {
  const fs::path exact = with_extension(main, ext);
  if (is_regular_file_followed(exact)) return exact;
  const std::string wanted = ascii_lower(ext);
  const std::string exact_name = exact.filename().string();
  // The stem is the exact name without the dot and extension; e.g. "artifact.shx" (12 chars) with
  // "shx" keeps 12 − 3 − 1 = 8 chars, "artifact".
  const std::string stem = exact_name.substr(0, exact_name.size() - wanted.size() - 1);
  const fs::path folder = main.has_parent_path() ? main.parent_path() : fs::path(".");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path candidate = it->path();
    const std::string name = candidate.filename().string();
    // The equal length and the "stem." prefix leave only the extension to compare; a scan error
    // ends the loop with no match.
    if (name.size() != exact_name.size() || name.compare(0, stem.size() + 1, stem + ".") != 0) continue;
    if (ascii_lower(name.substr(stem.size() + 1)) != wanted) continue;
    if (is_regular_file_followed(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace yelt
