// Whether a process still runs, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace yelt::testing {

// False once the process is gone or a zombie: an orphan is reaped only if the
// system's init does it.
bool process_running(pid_t pid);

// The most memory the process has held resident so far (VmHWM), in bytes;
// 0 when it cannot be read.
size_t peak_resident_bytes(pid_t pid);

// The live children of a process, from /proc/<pid>/task/<tid>/children.
std::vector<pid_t> child_processes(pid_t pid);

}  // namespace yelt::testing
