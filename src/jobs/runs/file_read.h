// Reading a whole file through a close-on-exec descriptor, so an engine
// started meanwhile on another thread never inherits it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace yelt {

std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The same with the system's error text on failure.
Result<std::string> read_whole_file_or_error(const std::filesystem::path& path);

// Creates or truncates the file and writes the text, through a close-on-exec
// descriptor; the system's error text on failure.
Status write_whole_file(const std::filesystem::path& path, const std::string& text);

}  // namespace yelt
