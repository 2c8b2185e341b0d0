/*
 * Runs a callback as the other user in a forked child and answers the child's exit code, with -1
 * when the fork or the switch fails or the child does not exit normally.
 */
#include "support/other_user.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace yelt::testing {

bool can_act_as_other_user() { return ::geteuid() == 0; }

int run_as_other_user(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Groups and gid are dropped before the uid, because once setuid leaves root they can no
    // longer be changed; 125 marks a failed switch.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(125);
    int code = 124;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 125) return -1;
  return WEXITSTATUS(status);
}

}  // namespace yelt::testing
