// What the exports and the agent API ask of the account session: who is
// signed in now, and the sign-in check that every export passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace yelt {

struct AuthState;

struct AuthStatus {
  bool authenticated = false;
  std::optional<std::string> subject_id;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  std::optional<int64_t> expires_at;
};

// Signed in only with a subject and an expiry after the current second;
// otherwise every member is absent. Never fails, never refreshes.
AuthStatus auth_status_snapshot(AuthState& state);

// Refreshes when due, then answers the signed-in subject id, the refresh's
// error text, or "AUTH_REQUIRED: ...".
Result<std::string> require_login(AuthState& state);

}  // namespace yelt
