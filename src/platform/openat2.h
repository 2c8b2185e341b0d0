// The kernel's openat2, which glibc does not wrap: one call, resumed when it
// is interrupted or asked to try again. Header-only, so the engine uses the
// same one without linking the host's platform layer.
#pragma once

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace yelt {

// A descriptor, or -1 with errno set.
inline int openat2_fd(int dir_fd, const char* path, uint64_t flags, uint64_t resolve, uint64_t mode = 0) {
  open_how how{};
  how.flags = flags;
  how.mode = mode;
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

// Neither ".." nor an absolute path leaves the folder, and no link is crossed.
inline constexpr uint64_t kResolveConfined = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

}  // namespace yelt
