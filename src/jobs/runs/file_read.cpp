/*
 * Reads and writes whole files through close-on-exec descriptors held by UniqueFd, and turns a
 * failed open or close into the system's error text. read_whole_file drops that text and keeps
 * only whether the read worked.
 */
#include "jobs/runs/file_read.h"

#include <fcntl.h>

#include <cerrno>

#include "common/errno_text.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace yelt {

Result<std::string> read_whole_file_or_error(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO left by the engine reads as nothing instead of stalling.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(errno_text(errno));
  return read_all(fd.get());
}

Status write_whole_file(const std::filesystem::path& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fail(errno_text(errno));
  Status written = write_all(fd.get(), text);
  // Close runs in every case, but its error is reported only when the write itself succeeded;
  // otherwise the write's own error is returned.
  if (fd.close() != 0 && written) return fail(errno_text(errno));
  return written;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto text = read_whole_file_or_error(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace yelt
