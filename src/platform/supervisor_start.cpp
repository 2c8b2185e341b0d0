#include "platform/supervised_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

// The host's half: starting the supervisor program. Kept apart from the
// supervisor's own code, so that the program is built of plain system calls
// and C library calls only.
namespace yelt::supervised {

namespace {

constexpr const char* kSupervisorName = "yelt-child-supervisor";

// Beside the running program when it was installed with it, else where the
// build put it. Never destroyed: spares are started on a thread that may
// still run while the host exits.
const std::string& supervisor_path() {
  static const std::string& path = *new std::string([] {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      std::string beside(self, static_cast<size_t>(n));
      beside = beside.substr(0, beside.rfind('/') + 1) + kSupervisorName;
      if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
    return std::string(YELT_CHILD_SUPERVISOR);
  }());
  return path;
}

// A spare and a spare source hold none of the host's streams: a spare gets
// its program's with the plan.
const StdioPlan kNoStreams[3] = {{StdioPlan::kOpen, "/dev/null", O_RDONLY, -1},
                                 {StdioPlan::kOpen, "/dev/null", O_WRONLY, -1},
                                 {StdioPlan::kOpen, "/dev/null", O_WRONLY, -1}};

// Nor any of its environment: a spare's program gets the host's as it is
// when the program starts, with the plan. The host's may change meanwhile on
// another thread.
char* const kNoEnvironment[] = {nullptr};

// A descriptor copy numbered above the standard streams the start places.
int above_placed(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

}  // namespace

namespace {

// Starts the supervisor program with the descriptors `passed` (each kept
// open across exec under a number above the standard streams, given to
// `arguments` in order) and standard streams set up by `stdio`.
pid_t spawn_supervisor(const StdioPlan* stdio, const int* passed, int count,
                       const std::function<std::vector<std::string>(const int* moved)>& arguments, char* const* envp) {
  // The supervisor is a program of its own, started without copying the
  // host: a forked copy of the host would share its memory copy-on-write
  // for the whole run, and every page the host then wrote would cost a
  // fault and a flush on every processor.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  int moved[3] = {-1, -1, -1};
  int rc = 0;
  for (int i = 0; i < count && rc == 0; ++i) {
    moved[i] = above_placed(passed[i]);
    if (moved[i] < 0) rc = errno;
  }
  for (int target = 0; target < 3 && rc == 0; ++target) {
    const StdioPlan& io = stdio[target];
    if (io.kind == StdioPlan::kOpen) {
      rc = posix_spawn_file_actions_addopen(&actions, target, io.path, io.flags, 0644);
    } else if (io.kind == StdioPlan::kDup) {
      rc = posix_spawn_file_actions_adddup2(&actions, io.fd, target);
    }
  }
  // Kept under numbers of the host's own, so that descriptors the host
  // inherited pass on to the program under theirs; dup2 onto itself keeps
  // a descriptor open across exec.
  for (int i = 0; i < count && rc == 0; ++i) rc = posix_spawn_file_actions_adddup2(&actions, moved[i], moved[i]);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }

  std::vector<std::string> texts;
  if (rc == 0) texts = arguments(moved);
  std::vector<char*> argv;
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int fd : moved) {
    if (fd >= 0) ::close(fd);
  }
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  ::setpgid(pid, pid);  // also here, so a kill right after the start reaches the group
  return pid;
}

}  // namespace

pid_t start_supervisor(const Plan& plan) {
  const int passed[2] = {plan.lifeline, plan.report};
  // supervisor, lifeline, start pipe, host group, "-" or "+" and the working
  // folder, the number of candidates, the candidates, the program's arguments.
  return spawn_supervisor(
      plan.stdio, passed, 2,
      [&](const int* moved) {
        std::vector<std::string> texts = {supervisor_path(), std::to_string(moved[0]), std::to_string(moved[1]),
                                          std::to_string(plan.host_group),
                                          plan.working_dir ? std::string("+") + plan.working_dir : std::string("-")};
        size_t candidates = 0;
        while (plan.candidates[candidates]) ++candidates;
        texts.push_back(std::to_string(candidates));
        for (size_t i = 0; i < candidates; ++i) texts.emplace_back(plan.candidates[i]);
        for (char* const* a = plan.argv; *a; ++a) texts.emplace_back(*a);
        return texts;
      },
      plan.envp);
}

pid_t start_spare_supervisor(int lifeline, int report, int command, pid_t host_group) {
  const int passed[3] = {lifeline, report, command};
  // supervisor, lifeline, start pipe, host group, "=" and the command socket.
  return spawn_supervisor(
      kNoStreams, passed, 3,
      [&](const int* moved) {
        return std::vector<std::string>{supervisor_path(), std::to_string(moved[0]), std::to_string(moved[1]),
                                        std::to_string(host_group), "=" + std::to_string(moved[2])};
      },
      kNoEnvironment);
}

pid_t start_spare_source(int lifeline, int source) {
  const int passed[2] = {lifeline, source};
  // supervisor, lifeline, "%" and the request socket.
  return spawn_supervisor(
      kNoStreams, passed, 2,
      [&](const int* moved) {
        return std::vector<std::string>{supervisor_path(), std::to_string(moved[0]), "%" + std::to_string(moved[1])};
      },
      kNoEnvironment);
}

}  // namespace yelt::supervised
