/*
 * Swaps descriptor 0 for the read end of a fresh pipe for the life of a PipeAsHostStdin and puts
 * the old one back on destruction, and writes a script that reports where its own descriptor 0
 * leads, so a test can tell whether a child inherited the pipe.
 */
#include "support/host_stdin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace yelt::testing {

PipeAsHostStdin::PipeAsHostStdin() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  // The old stdin is copied to descriptor 3 or above with close-on-exec so children do not receive
  // it; saved_ stays -1 when there was nothing to copy.
  saved_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  // dup2 leaves the new descriptor 0 inheritable, as a real standard input is.
  if (::dup2(fds[0], 0) != 0) std::abort();
  ::close(fds[0]);
  write_end_ = fds[1];
}

PipeAsHostStdin::~PipeAsHostStdin() {
  if (saved_ >= 0) {
    ::dup2(saved_, 0);
    ::close(saved_);
  } else {
    ::close(0);
  }
  ::close(write_end_);
}

void write_stdin_reporter(const std::filesystem::path& path) {
  write_file(path, "#!/bin/sh\nprintf '{\"stdin\":\"%s\"}' \"$(readlink /proc/self/fd/0)\"\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace yelt::testing
