#include "platform/supervised_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#define YELT_STRINGIFY_TEXT(x) #x
#define YELT_STRINGIFY(x) YELT_STRINGIFY_TEXT(x)

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

// The supervisor's own work runs as plain system calls: on x86-64 the program
// is built without the C library, whose start-up (processor feature probes,
// relocations) took longer than the whole rest of a supervised start.
namespace yelt::supervised {
namespace {

// A system call's result, or the negated errno: no C library state is involved.
long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
#if defined(__x86_64__)
  long result;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return result;
#else
  const long result = ::syscall(number, a, b, c, d, e);
  return result == -1 ? -errno : result;
#endif
}

// The errno of a failed call's result.
int error_of(long result) { return static_cast<int>(-result); }

#if defined(__x86_64__)
// vfork as the C library does it, with the return address kept in a register:
// the child runs on the caller's stack until its exec.
extern "C" long yelt_supervised_vfork() __attribute__((returns_twice));
__asm__(
    ".text\n"
    ".globl yelt_supervised_vfork\n"
    ".hidden yelt_supervised_vfork\n"
    ".type yelt_supervised_vfork,@function\n"
    "yelt_supervised_vfork:\n"
    "  pop %rdi\n"
    "  mov $" YELT_STRINGIFY(SYS_vfork) ", %eax\n"
    "  syscall\n"
    "  push %rdi\n"
    "  ret\n"
    ".size yelt_supervised_vfork, .-yelt_supervised_vfork\n");
#endif

[[noreturn]] void end_with(int code) {
  for (;;) sys(SYS_exit_group, code);
}

void report(int fd, ReportRecord::Kind kind, int value) {
  const ReportRecord record{kind, value};
  sys(SYS_write, fd, reinterpret_cast<long>(&record), sizeof record);
}

void report_errno(int fd, int err) { report(fd, ReportRecord::kStartErrno, err); }

// The kernel's own layout of rt_sigaction's argument.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// No handler of the host may run here, and the program starts with a clean mask.
void default_signals() {
  KernelSigaction action{};
  action.handler = SIG_DFL;
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&action), 0, sizeof(uint64_t));
  }
  const uint64_t none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof(uint64_t));
}

struct LinuxDirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// A text that is a plain number (a descriptor, a task, an argument).
bool decimal_text(const char* text, long& value) {
  if (*text == '\0') return false;
  value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9' || value > 100000000000L) return false;
    value = value * 10 + (*c - '0');
  }
  return true;
}

// Calls `fn` with each entry of the open folder `dir` whose name is a number.
template <typename Fn>
void for_each_numbered_entry(long dir, Fn&& fn) {
  alignas(8) char buf[2048];
  for (;;) {
    const long n = sys(SYS_getdents64, dir, reinterpret_cast<long>(buf), sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buf + at);
      at += entry->reclen;
      long value = 0;
      if (decimal_text(entry->name, value)) fn(value);
    }
  }
}

// The host's own descriptors (every one it opens is close-on-exec) go: this
// process never execs, and a copy of another child's pipe or lifeline kept
// here would hold that child's reader up. Descriptors the host inherited open
// across exec pass on to the program, as with a plain spawn.
void close_host_descriptors(const int* keep, int count) {
  const auto close_if_host_own = [&](int fd) {
    if (fd < 3) return;
    for (int i = 0; i < count; ++i) {
      if (keep[i] == fd) return;
    }
    const long flags = sys(SYS_fcntl, fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC)) sys(SYS_close, fd);
  };
  const long dir = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    for (int fd = 3; fd < 65536; ++fd) close_if_host_own(fd);
    return;
  }
  for_each_numbered_entry(dir, [&](long fd) {
    if (fd != dir) close_if_host_own(static_cast<int>(fd));
  });
  sys(SYS_close, dir);
}

// "/proc/<pid>/task" or "/proc/<pid>/task/<tid>/children" into `out`, without allocating.
void append_text(char*& at, const char* text) {
  while (*text) *at++ = *text++;
}
void append_number(char*& at, long n) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (count > 0) *at++ = digits[--count];
}

// Reads the pids listed in one "children" file onto the stack.
void push_children(long pid, long tid, long* stack, int& depth, int capacity) {
  char path[64];
  char* at = path;
  append_text(at, "/proc/");
  append_number(at, pid);
  append_text(at, "/task/");
  append_number(at, tid);
  append_text(at, "/children");
  *at = '\0';
  const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  long value = -1;
  for (;;) {
    const long n = sys(SYS_read, fd, reinterpret_cast<long>(buf), sizeof buf);
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        value = (value < 0 ? 0 : value * 10) + (buf[i] - '0');
      } else if (value >= 0) {
        if (depth < capacity) stack[depth++] = value;
        value = -1;
      }
    }
  }
  if (value >= 0 && depth < capacity) stack[depth++] = value;
  sys(SYS_close, fd);
}

// Pushes the children of every thread of `pid`.
void push_all_children(long pid, long* stack, int& depth, int capacity) {
  char path[40];
  char* at = path;
  append_text(at, "/proc/");
  append_number(at, pid);
  append_text(at, "/task");
  *at = '\0';
  const long dir = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  for_each_numbered_entry(dir, [&](long tid) { push_children(pid, tid, stack, depth, capacity); });
  sys(SYS_close, dir);
}

// A process that has ended but is not reaped yet: killing it changes nothing.
bool is_zombie(long pid) {
  char path[40];
  char* at = path;
  append_text(at, "/proc/");
  append_number(at, pid);
  append_text(at, "/stat");
  *at = '\0';
  const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // gone
  char buf[512];
  const long n = sys(SYS_read, fd, reinterpret_cast<long>(buf), sizeof buf);
  sys(SYS_close, fd);
  // The state follows the last ')' (the name may hold one itself).
  long close_paren = -1;
  for (long i = 0; i < n; ++i) {
    if (buf[i] == ')') close_paren = i;
  }
  return close_paren < 0 || close_paren + 2 >= n || buf[close_paren + 2] == 'Z' || buf[close_paren + 2] == 'X';
}

// 0, or the negated errno.
long place(int from, int target) {
  if (from == target) return sys(SYS_fcntl, target, F_SETFD, 0);  // keep it across exec
  const long placed = sys(SYS_dup3, from, target, 0);
  return placed < 0 ? placed : 0;
}

[[noreturn]] void run_program(const Plan& plan) {
  // The program holds its own tree's orphans (kept across exec): should this
  // supervisor be killed by another, all the program started is still
  // beneath the program, where the host finds it.
  sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  for (int target = 0; target < 3; ++target) {
    const StdioPlan& s = plan.stdio[target];
    long failed = 0;
    if (s.kind == StdioPlan::kOpen) {
      const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(s.path), s.flags | O_CLOEXEC, 0644);
      failed = fd < 0 ? fd : place(static_cast<int>(fd), target);
      if (fd >= 0 && fd != target) sys(SYS_close, fd);
    } else if (s.kind == StdioPlan::kDup) {
      failed = place(s.fd, target);
    }
    if (failed < 0) {
      report_errno(plan.report, error_of(failed));
      end_with(127);
    }
  }
  if (plan.working_dir) {
    if (const long moved = sys(SYS_chdir, reinterpret_cast<long>(plan.working_dir)); moved < 0) {
      report_errno(plan.report, error_of(moved));
      end_with(127);
    }
  }
  // The search of a bare name, as the shell's: a denied candidate is remembered
  // and the next one tried; a missing one is passed over.
  int err = ENOENT;
  bool denied = false;
  for (const char* const* c = plan.candidates; *c; ++c) {
    err = error_of(
        sys(SYS_execve, reinterpret_cast<long>(*c), reinterpret_cast<long>(plan.argv), reinterpret_cast<long>(plan.envp)));
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      break;
    }
  }
  report_errno(plan.report, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
  end_with(127);
}

// What the supervisor sets up for itself before any program.
void become_supervisor(const int* keep, int count) {
  sys(SYS_setpgid, 0, 0);
  // Orphans of the program's tree, also those that left its group by
  // setsid(), become this process's children, so they can all be found.
  sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  default_signals();
  close_host_descriptors(keep, count);
}

// Starts the program and follows it to its end; the supervisor is set up.
[[noreturn]] void supervise_program(const Plan& plan) {
  const long host_group = plan.host_group;
  const long self = sys(SYS_getpid);
  // The program's process borrows this one's memory until its exec instead
  // of copying it (and runs no fork handlers): it only makes system calls
  // and never returns here.
#if defined(__x86_64__)
  const long child = yelt_supervised_vfork();
#else
  long child = ::vfork();
  if (child < 0) child = -errno;
#endif
  if (child == 0) run_program(plan);
  if (child < 0) {
    report_errno(plan.report, error_of(child));
    end_with(127);
  }
  report(plan.report, ReportRecord::kProgramPid, static_cast<int>(child));
  // Only the program keeps its outputs and the start report.
  sys(SYS_close, plan.report);
  for (const StdioPlan& s : plan.stdio) {
    if (s.kind == StdioPlan::kDup) sys(SYS_close, s.fd);
  }
  for (int fd = 0; fd < 3; ++fd) sys(SYS_close, fd);

  const long exit_fd = sys(SYS_pidfd_open, child, 0);
  for (;;) {
    struct pollfd watch[2] = {{plan.lifeline, POLLIN, 0}, {static_cast<int>(exit_fd), POLLIN, 0}};
    const struct timespec tick {0, 100 * 1000 * 1000};
    sys(SYS_ppoll, reinterpret_cast<long>(watch), exit_fd >= 0 ? 2 : 1,
        exit_fd >= 0 ? 0 : reinterpret_cast<long>(&tick), 0, 0);
    if (watch[0].revents != 0) {
      // The host is gone (or gave up the program): the whole tree goes, this process with it.
      kill_descendants(static_cast<pid_t>(self));
      sys(SYS_kill, 0, SIGKILL);
      end_with(128 + SIGKILL);
    }
    siginfo_t info{};
    if (sys(SYS_waitid, P_PID, child, reinterpret_cast<long>(&info), WEXITED | WNOHANG | WNOWAIT, 0) == 0 &&
        info.si_pid == child) {
      break;
    }
  }
  // The program has ended but is not reaped, so the group's id stays reserved:
  // kill what it left behind anywhere in the tree, then step out of the
  // group and kill the rest of it.
  kill_descendants(static_cast<pid_t>(self));
  if (host_group > 0 && host_group != self && sys(SYS_setpgid, 0, host_group) == 0) sys(SYS_kill, -self, SIGKILL);
  int status = 0;
  while (sys(SYS_wait4, child, reinterpret_cast<long>(&status), 0, 0) == -EINTR) {
  }
  if (WIFEXITED(status)) end_with(WEXITSTATUS(status));
  // The same death as the program's, without a core file of this copy of the host.
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  const struct rlimit no_core {0, 0};
  sys(SYS_prlimit64, 0, RLIMIT_CORE, reinterpret_cast<long>(&no_core), 0);
  sys(SYS_kill, self, sig);
  end_with(128 + sig);
}

[[noreturn]] void supervise(const Plan& plan) {
  int keep[5] = {plan.lifeline, plan.report, -1, -1, -1};
  int count = 2;
  for (const StdioPlan& s : plan.stdio) {
    if (s.kind == StdioPlan::kDup) keep[count++] = s.fd;
  }
  become_supervisor(keep, count);
  supervise_program(plan);
}

// Reads exactly `size` bytes; false at end of file or on an error.
bool read_all(int fd, char* into, uint64_t size) {
  for (uint64_t done = 0; done < size;) {
    const long n = sys(SYS_read, fd, reinterpret_cast<long>(into + done), static_cast<long>(size - done));
    if (n == -EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

// The next string of a plan's text, or null past its end.
const char* next_string(const char*& at, const char* end) {
  if (at >= end) return nullptr;
  const char* string = at;
  while (at < end && *at) ++at;
  if (at >= end) return nullptr;  // not terminated
  ++at;
  return string;
}

// A descriptor number in a control message, which need not be aligned.
int descriptor_at(const unsigned char* at) {
  return static_cast<int>(static_cast<unsigned>(at[0]) | static_cast<unsigned>(at[1]) << 8 |
                          static_cast<unsigned>(at[2]) << 16 | static_cast<unsigned>(at[3]) << 24);
}

// Receives `size` bytes into `data` with descriptors (SCM_RIGHTS, close-on-
// exec); true when all the bytes and exactly three descriptors came. Those
// that came are in `fds`, `count` of them, either way.
bool receive_with_descriptors(int socket, void* data, size_t size, int (&fds)[3], int& count) {
  struct iovec part {data, size};
  alignas(struct cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
  struct msghdr message {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  long got;
  do {
    got = sys(SYS_recvmsg, socket, reinterpret_cast<long>(&message), MSG_CMSG_CLOEXEC | MSG_WAITALL);
  } while (got == -EINTR);
  // One header of three is sent; more would not fit in `control`.
  count = 0;
  const struct cmsghdr* rights = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (rights && rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS) {
    const unsigned char* at = CMSG_DATA(rights);
    for (size_t n = 0; count < 3 && CMSG_LEN((n + 1) * sizeof(int)) <= rights->cmsg_len; ++n) {
      fds[count++] = descriptor_at(at + n * sizeof(int));
    }
  }
  return got == static_cast<long>(size) && count == 3 && !(message.msg_flags & MSG_CTRUNC);
}

// A spare supervisor's wait for its program: the plan arrives on `command`
// (see PlanHeader) and standard input, output and error come with it. Ends
// the process when the host goes first or sends a plan it cannot hold.
void receive_plan(int command, Plan& plan) {
  for (;;) {
    struct pollfd watch[2] = {{plan.lifeline, POLLIN, 0}, {command, POLLIN, 0}};
    sys(SYS_ppoll, reinterpret_cast<long>(watch), 2, 0, 0, 0);
    if (watch[0].revents != 0) end_with(128 + SIGKILL);
    if (watch[1].revents != 0) break;
  }
  PlanHeader header{};
  int stdio[3];
  int count = 0;
  if (!receive_with_descriptors(command, &header, sizeof header, stdio, count)) end_with(127);
  static char text[kPlanTextLimit];
  static const char* strings[kPlanStringLimit];
  if (header.text_bytes > kPlanTextLimit || !read_all(command, text, header.text_bytes)) end_with(127);
  sys(SYS_close, command);
  for (int target = 0; target < 3; ++target) {
    if (place(stdio[target], target) < 0) end_with(127);
    if (stdio[target] != target) sys(SYS_close, stdio[target]);
  }

  // The working folder, the candidates' count and the candidates, the
  // arguments' count and the arguments, then the environment to the end.
  const char* at = text;
  const char* const end = text + header.text_bytes;
  const char* folder = next_string(at, end);
  const char* count_text = folder ? next_string(at, end) : nullptr;
  long candidates = 0, arguments = 0;
  if (!count_text || !decimal_text(count_text, candidates) || candidates >= kPlanStringLimit) end_with(127);
  long used = 0;
  plan.candidates = strings + used;
  for (long i = 0; i < candidates; ++i) {
    if (!(strings[used++] = next_string(at, end))) end_with(127);
  }
  strings[used++] = nullptr;
  count_text = next_string(at, end);
  if (!count_text || !decimal_text(count_text, arguments) || used + arguments + 2 > kPlanStringLimit) end_with(127);
  plan.argv = const_cast<char* const*>(strings + used);
  for (long i = 0; i < arguments; ++i) {
    if (!(strings[used++] = next_string(at, end))) end_with(127);
  }
  strings[used++] = nullptr;
  plan.envp = const_cast<char* const*>(strings + used);
  while (at < end) {
    if (used + 1 >= kPlanStringLimit || !(strings[used++] = next_string(at, end))) end_with(127);
  }
  strings[used] = nullptr;
  plan.working_dir = *folder ? folder : nullptr;
}

[[noreturn]] void wait_as_spare(int lifeline, int report, int command, pid_t host_group) {
  Plan plan;
  plan.lifeline = lifeline;
  plan.report = report;
  plan.host_group = host_group;
  const int keep[3] = {lifeline, report, command};
  for (const int fd : keep) sys(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
  become_supervisor(keep, 3);
  receive_plan(command, plan);
  supervise_program(plan);
}

// Takes one request (see SpareRequest); false at end of file or on a
// request that is not one, whose descriptors are closed then.
bool receive_spare_request(int source, SpareRequest& request, int (&fds)[3]) {
  int count = 0;
  if (receive_with_descriptors(source, &request, sizeof request, fds, count)) return true;
  for (int i = 0; i < count; ++i) sys(SYS_close, fds[i]);
  return false;
}

// Makes spares until the host is gone. A spare is a copy of this process
// (no exec, a few pages of memory) that the host waits for as its own child.
[[noreturn]] void serve_spares(int lifeline, int source) {
  sys(SYS_fcntl, lifeline, F_SETFD, FD_CLOEXEC);
  sys(SYS_fcntl, source, F_SETFD, FD_CLOEXEC);
  default_signals();
  const int keep[2] = {lifeline, source};
  close_host_descriptors(keep, 2);
  sys(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>(kSpareSourceName));
  for (;;) {
    struct pollfd watch[2] = {{lifeline, POLLIN, 0}, {source, POLLIN, 0}};
    sys(SYS_ppoll, reinterpret_cast<long>(watch), 2, 0, 0, 0);
    if (watch[0].revents != 0) end_with(0);
    if (watch[1].revents == 0) continue;
    SpareRequest request{};
    int fds[3];
    if (!receive_spare_request(source, request, fds)) end_with(0);
    const long child = sys(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
    if (child == 0) {
      sys(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>(kSupervisorProcessName));
      wait_as_spare(fds[0], fds[1], fds[2], static_cast<pid_t>(request.host_group));
    }
    for (const int fd : fds) sys(SYS_close, fd);
    const int64_t answer = child;
    if (sys(SYS_write, source, reinterpret_cast<long>(&answer), sizeof answer) != sizeof answer) end_with(0);
  }
}

}  // namespace

void kill_descendants(pid_t root) {
  constexpr int kCapacity = 4096;
  long stack[kCapacity];
  // A process may fork while the tree is walked: walk again until a pass
  // finds nothing alive.
  for (int pass = 0; pass < 64; ++pass) {
    int depth = 0;
    bool found_live = false;
    push_all_children(root, stack, depth, kCapacity);
    while (depth > 0) {
      const long pid = stack[--depth];
      push_all_children(pid, stack, depth, kCapacity);
      if (!is_zombie(pid)) {
        found_live = true;
        sys(SYS_kill, pid, SIGKILL);
      }
    }
    if (!found_live) return;
  }
}

int supervisor_main(int argc, char** argv, char** envp) {
  long lifeline = 0, report = 0, host_group = 0, candidates = 0;
  // A spare source: the lifeline and "%" with the request socket's number.
  if (argc == 3 && argv[2][0] == '%') {
    long source = 0;
    if (!decimal_text(argv[1], lifeline) || !decimal_text(argv[2] + 1, source)) end_with(127);
    serve_spares(static_cast<int>(lifeline), static_cast<int>(source));
  }
  // A spare: "=" and the command socket's number in place of the folder.
  if (argc == 5 && argv[4][0] == '=') {
    long command = 0;
    if (!decimal_text(argv[1], lifeline) || !decimal_text(argv[2], report) || !decimal_text(argv[3], host_group) ||
        !decimal_text(argv[4] + 1, command)) {
      end_with(127);
    }
    wait_as_spare(static_cast<int>(lifeline), static_cast<int>(report), static_cast<int>(command),
                  static_cast<pid_t>(host_group));
  }
  if (argc < 7 || !decimal_text(argv[1], lifeline) || !decimal_text(argv[2], report) ||
      !decimal_text(argv[3], host_group) || !decimal_text(argv[5], candidates)) {
    end_with(127);
  }
  Plan plan;
  plan.lifeline = static_cast<int>(lifeline);
  plan.report = static_cast<int>(report);
  // The start pipe and the lifeline must not reach the program.
  sys(SYS_fcntl, plan.lifeline, F_SETFD, FD_CLOEXEC);
  sys(SYS_fcntl, plan.report, F_SETFD, FD_CLOEXEC);
  plan.host_group = static_cast<pid_t>(host_group);
  plan.working_dir = argv[4][0] == '+' ? argv[4] + 1 : nullptr;
  // The program's arguments follow the candidates directly, so the
  // candidates get a list of their own with its terminator.
  static const char* candidate_list[4096];
  if (candidates >= 4096 || 6 + candidates >= argc) end_with(127);
  for (long i = 0; i < candidates; ++i) candidate_list[i] = argv[6 + i];
  candidate_list[candidates] = nullptr;
  plan.candidates = candidate_list;
  plan.argv = argv + 6 + candidates;
  plan.envp = envp;
  supervise(plan);
}

}  // namespace yelt::supervised
