// Reading files through close-on-exec descriptors, so an engine started
// meanwhile on another thread never inherits one. Only regular files are
// read: a FIFO or a device (a link to /dev/zero) in a file's place reads as
// a file that cannot be opened, so nothing blocks or reads without end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace yelt {

std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// The same with the system's error text on failure.
Result<std::string> read_whole_file_or_error(const std::filesystem::path& path);

// The whole file when it holds at most `limit` bytes; none when it holds more.
std::optional<std::string> read_file_up_to(const std::filesystem::path& path, size_t limit);

// The last `limit` bytes of the file (all of it when it is no larger); `cut`
// when bytes before them were left out.
struct FileTail {
  std::string bytes;
  bool cut = false;
};
std::optional<FileTail> read_file_tail(const std::filesystem::path& path, size_t limit);

// Creates (readable by the user alone) or truncates the file and writes the
// text, through a close-on-exec descriptor; the system's error text on failure.
Status write_whole_file(const std::filesystem::path& path, const std::string& text);

}  // namespace yelt
