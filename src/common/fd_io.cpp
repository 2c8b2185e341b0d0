/*
 * Each helper repeats its system call until the whole transfer is done, retrying on EINTR and
 * moving on past partial reads or writes. The Status and Result forms carry the system's error
 * text; the bool forms only say whether every byte moved. The read helpers also end on end of
 * file: read_all treats it as success, while read_exactly treats it as failure.
 */
#include "common/fd_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.h"

namespace yelt {

Status write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    // A write that moves nothing while data is left would spin this loop, so it is reported with
    // the text for EIO.
    if (n == 0) return fail(errno_text(EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

bool send_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes sent counts as failure, like an error.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool read_exactly(int fd, void* into, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::read(fd, static_cast<char*>(into) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // End of file before `size` bytes arrive fails too, but the bytes already read stay in `into`.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace yelt
