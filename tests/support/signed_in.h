// Signing a test's account state in without the browser: the session fields
// are written as a finished sign-in leaves them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "auth/auth_state.h"
#include "common/clock.h"

namespace yelt::testing {

struct SignedIn {
  std::string subject = "user-42";
  // Far from the refresh window by default.
  int64_t expires_in = 3600;
  std::optional<std::string> refresh_token;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
};

inline void sign_in(AuthState& auth, const SignedIn& who = {}) {
  SessionValues v;
  v.subject_id = who.subject;
  v.username = who.username;
  v.display_name = who.display_name;
  v.email = who.email;
  v.expires_at = unix_now() + who.expires_in;
  v.refresh_token = who.refresh_token;
  const Status written = write_session_fields(auth, v);
  ASSERT_TRUE(written.ok()) << written.error();
}

}  // namespace yelt::testing
