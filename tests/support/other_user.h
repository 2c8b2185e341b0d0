// Another local user for tests of what other users can see and do. The
// tests run as root; the other user is the unprivileged "nobody".
#pragma once

#include <sys/types.h>

#include <functional>

namespace yelt::testing {

inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;

// Only root can switch to another user.
bool can_act_as_other_user();

// Runs `body` in a child process that has switched to the other user, and
// answers its exit status; -1 when the child could not switch or died.
int run_as_other_user(const std::function<int()>& body);

}  // namespace yelt::testing
