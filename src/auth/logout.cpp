#include "auth/logout.h"

#include <mutex>

#include "auth/auth_errors.h"
#include "auth/auth_state.h"
#include "auth/login_service.h"
#include "auth/persisted_session.h"

namespace yelt {
namespace {

template <class T>
bool clear_field(PoisonLock<std::optional<T>>& field) {
  auto guard = field.lock();
  if (!guard) return false;
  (**guard).reset();
  return true;
}

}  // namespace

Result<AuthStatus> logout_session(AuthState& state) {
  const auto token = read_field(state.refresh_token);
  // The revoke's outcome does not matter: the host forgets the token either way.
  const auto revoke = [&state](const std::string& ended) {
    if (const auto base = login_service_base(state)) request_session_revoke(*base, ended);
  };
  if (token) revoke(*token);

  std::optional<std::string> store_error;
  std::optional<std::string> cleared_token;
  bool cleared = false;
  {
    std::lock_guard writes(state.session_writes);
    auto deleted = delete_persisted_session();
    if (!deleted) store_error = deleted.error();
    cleared_token = read_field(state.refresh_token);
    cleared = clear_field(state.subject_id) && clear_field(state.username) && clear_field(state.display_name) &&
              clear_field(state.email) && clear_field(state.expires_at) && clear_field(state.refresh_token);
    // Counted only once the fields are cleared: a refresh that saw this count
    // also sees the token gone, and one that began earlier drops its result.
    state.logouts.fetch_add(1);
  }
  // A refresh that landed while the first revoke ran replaced the token:
  // the one forgotten here is ended at the service too.
  if (cleared_token && cleared_token != token) revoke(*cleared_token);
  if (!cleared) return fail(kAuthStateLockPoisoned);
  if (store_error) return fail(kCredentialStoreUnavailablePrefix + *store_error);
  return auth_status_snapshot(state);
}

}  // namespace yelt
