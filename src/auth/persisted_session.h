// The session record kept in the user's keyring, so that a sign-in survives
// a restart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace yelt {

inline constexpr const char* kCredentialService = "com.yelt.converter.auth";
inline constexpr const char* kCredentialUser = "desktop-session";

struct PersistedAuthSession {
  std::string subject_id;
  int64_t expires_at = 0;
  std::optional<std::string> refresh_token;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
};

// Compact JSON, keys in declared order, every key present (absent as null).
std::string serialize_persisted_session(const PersistedAuthSession& session);

// Strict reader: one object, unknown keys skipped, a repeated key, a missing
// subject or expiry, or a wrongly typed field makes the record invalid.
Result<PersistedAuthSession> parse_persisted_session(std::string_view text);

// The stored record; any failure on the way gives none, silently.
std::optional<PersistedAuthSession> load_persisted_session();

// Errors: "create system credential entry: ..." or "save system credential: ...".
Status save_persisted_session(const PersistedAuthSession& session);

// A missing entry counts as removed. Errors: "create system credential entry: ..."
// or "delete system credential: ...".
Status delete_persisted_session();

}  // namespace yelt
