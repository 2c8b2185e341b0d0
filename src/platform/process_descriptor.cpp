/*
 * Wraps Linux process descriptors through raw system calls: a descriptor is opened for a pid,
 * polled until it turns readable when the process ends, and used to send signals.
 */
#include "platform/process_descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace yelt {

UniqueFd open_process_descriptor(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return UniqueFd();
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return UniqueFd(static_cast<int>(fd));
}

bool wait_process_descriptor(int fd, std::optional<std::chrono::milliseconds> timeout) {
  // Without a timeout the deadline goes unused and poll gets -1, waiting with no end.
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      // Rounded up, so 0.4 ms left becomes a 1 ms wait rather than a busy 0; after an EINTR the
      // time left is worked out again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready > 0) return true;
    if (ready == 0) return false;
    // Any other poll error reports false, the same as a timeout.
    if (errno != EINTR) return false;
  }
}

void signal_process_descriptor(int fd, int signal) {
  (void)::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
}

}  // namespace yelt
