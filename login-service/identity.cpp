#include "identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/errno_text.h"
#include "common/utf8.h"

namespace yelt::login_service {

Result<Identity> local_user_identity() {
  const uid_t uid = ::geteuid();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) return fail("cannot read the account of uid " + std::to_string(uid) + ": " + errno_text(rc));
  if (!found || !found->pw_name || !*found->pw_name) return fail("no account has uid " + std::to_string(uid));
  const std::string name = to_valid_utf8(found->pw_name);
  Identity identity;
  // Stable across restarts and readable in the export records.
  identity.subject_id = "local:" + name;
  identity.username = name;
  // The first field of the comment holds the person's full name, by convention.
  std::string full_name = found->pw_gecos ? to_valid_utf8(found->pw_gecos) : std::string();
  full_name = full_name.substr(0, full_name.find(','));
  identity.display_name = full_name.empty() ? name : full_name;
  return identity;
}

}  // namespace yelt::login_service
