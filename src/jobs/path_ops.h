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

// A regular file, or a link that leads to one; any error answers false.
bool is_regular_file_followed(const std::filesystem::path& path);

// The extension of the last name without its dot: the text after the last
// dot, empty when there is none or the only dot starts the name.
std::string name_extension(const std::filesystem::path& path);

// The path with the extension of its last name replaced by `ext`, or added
// when it has none (a name's leading dot starts no extension).
std::filesystem::path with_extension(const std::filesystem::path& path, const std::string& ext);

// A path shown as text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace yelt
