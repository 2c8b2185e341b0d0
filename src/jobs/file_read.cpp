#include "jobs/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace yelt {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO left by the engine reads as nothing instead of stalling.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace yelt
