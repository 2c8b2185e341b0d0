/*
 * Fills a buffer from a fixed file offset with pread. It retries on EINTR and keeps reading after
 * short reads until the buffer is full, the file ends or an error occurs.
 */
#include "file_reads.h"

#include <unistd.h>

#include <cerrno>

namespace yelt::engine {

std::optional<size_t> read_at(int fd, char* out, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace yelt::engine
