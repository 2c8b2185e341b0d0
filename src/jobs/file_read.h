// Reading a whole file through a close-on-exec descriptor, so an engine
// started meanwhile on another thread never inherits it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace yelt {

std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace yelt
