/*
 * Builds the account status from the session fields, reporting signed-in only while a subject and
 * an unexpired expiry are present.
 */
#include "auth/auth_state.h"
#include "auth/sign_in_check.h"
#include "common/clock.h"

namespace yelt {

AuthStatus auth_status_snapshot(AuthState& state) {
  auto subject_id = read_field(state.subject_id);
  auto username = read_field(state.username);
  auto display_name = read_field(state.display_name);
  auto email = read_field(state.email);
  const auto expires_at = read_field(state.expires_at);
  if (!subject_id || !expires_at) return AuthStatus{};
  // An expiry equal to now already counts as expired, for example 100 when now is 100.
  if (!(*expires_at > unix_now())) return AuthStatus{};
  AuthStatus status;
  status.authenticated = true;
  status.subject_id = std::move(subject_id);
  status.username = std::move(username);
  status.display_name = std::move(display_name);
  status.email = std::move(email);
  status.expires_at = expires_at;
  return status;
}

}  // namespace yelt
