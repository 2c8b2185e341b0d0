// Process descriptors: a handle on one process that never comes to name
// another one, readable once the process has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "common/unique_fd.h"

namespace yelt {

// Close-on-exec; not valid when the kernel offers none or the process is gone.
UniqueFd open_process_descriptor(pid_t pid);

// Waits until the process has ended, at most `timeout` when one is given;
// true when it has ended. An interrupted wait goes on waiting.
bool wait_process_descriptor(int fd, std::optional<std::chrono::milliseconds> timeout);

// Signals the process, wherever it went; nothing when it has been reaped.
void signal_process_descriptor(int fd, int signal);

}  // namespace yelt
