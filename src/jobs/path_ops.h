// Small file-system operations shared by the job store, the engine run and the exports.
#pragma once

#include <filesystem>
#include <string>

#include "common/path_within.h"
#include "common/result.h"

namespace yelt {

// An absolute path is answered unchanged; any other path is joined to the
// current working directory ("." when it cannot be read). Not normalised:
// "." and ".." stay and nothing needs to exist.
std::string absolute_path(const std::string& path);

// Removes whatever stands at `path` without following links: a directory with
// its whole tree (links inside removed as links), anything else as one entry.
// A path that does not exist is no error.
Status remove_existing_output(const std::filesystem::path& path);

// A path shown as text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace yelt
