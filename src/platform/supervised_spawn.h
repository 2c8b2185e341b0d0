// The supervisor of a child that must die with the host: a small program of
// its own (yelt-child-supervisor) that leads the child's process group and
// watches a lifeline pipe whose write end only the host holds. Internal to
// child_process.cpp.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace yelt::supervised {

// How one of the program's descriptors 0, 1, 2 is set up; prepared before the fork.
struct StdioPlan {
  enum Kind { kInherit, kOpen, kDup } kind = kInherit;
  const char* path = nullptr;  // kOpen
  int flags = 0;               // kOpen
  int fd = -1;                 // kDup: the host's descriptor to place there
};

// Everything the supervisor and the program need, built in the host: after
// the fork nothing may allocate.
struct Plan {
  const char* const* candidates = nullptr;  // full paths tried in order, null-terminated
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  StdioPlan stdio[3];
  const char* working_dir = nullptr;
  pid_t host_group = -1;  // the host's process group, taken before the fork
  int lifeline = -1;  // read end: end of file means the host is gone
  int report = -1;    // write end, close-on-exec: receives ReportRecords
};

// What the start pipe carries (each record one atomic write): the program's
// pid once it is forked, and the errno when it could not be started.
struct ReportRecord {
  enum Kind : int { kProgramPid = 1, kStartErrno = 2 } kind;
  int value;
};

// A spare supervisor, started before its program is known, takes its plan
// from a stream socket: this header with standard input, output and error
// (three descriptors, SCM_RIGHTS), then `text_bytes` of NUL-terminated
// strings: the working folder ("" for none), the number of candidates, the
// candidates, the number of arguments, the arguments, the environment.
struct PlanHeader {
  uint64_t text_bytes;
};
inline constexpr uint64_t kPlanTextLimit = 1u << 20;
inline constexpr long kPlanStringLimit = 32768;

// A spare source makes spares on request: this with the spare's lifeline's
// read end, start pipe's write end and command socket (three descriptors,
// SCM_RIGHTS). It answers the spare's pid, or the negated errno, as an
// int64_t; a spare is the host's own child.
struct SpareRequest {
  int64_t host_group;
};

// The names the two kinds show in the process table (cut to 15 bytes).
inline constexpr const char* kSupervisorProcessName = "yelt-child-supe";
inline constexpr const char* kSpareSourceName = "yelt-spare-src";

// Sends SIGKILL to every descendant of `root` (not `root` itself), found
// through /proc/<pid>/task/<tid>/children, in passes until one finds no
// live one; also one that left its group by setsid(). Plain system calls
// only, as all of the supervisor's work.
void kill_descendants(pid_t root);

// Starts the supervisor and answers its pid, or -1 with errno set. The
// supervisor is the subreaper of the program's whole tree: it starts the
// program in its group, ends with the program's own status, and kills every
// descendant and the group (itself included) when the lifeline closes. The
// program is the subreaper of its own tree while it runs, so that what it
// started stays beneath it even when the supervisor is killed by another.
pid_t start_supervisor(const Plan& plan);

// Starts a supervisor that waits for its plan on `command` (a stream
// socket, see PlanHeader) and ends when the lifeline closes first.
pid_t start_spare_supervisor(int lifeline, int report, int command, pid_t host_group);

// Starts a spare source (see SpareRequest), which ends when the lifeline closes.
pid_t start_spare_source(int lifeline, int source);

// The supervisor program's main: the plan comes in its arguments, with the
// numbers of the lifeline's and the start pipe's descriptors; the program
// gets `envp`.
[[noreturn]] int supervisor_main(int argc, char** argv, char** envp);

}  // namespace yelt::supervised
