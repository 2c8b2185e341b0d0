// Sessions of the real login service for the desktop's tests, got as a
// desktop of this user gets them but without the code under test.
#pragma once

#include <string>

namespace yelt::testing {

// A refresh token of the service on `port`; empty (with a test failure) when
// the service did not issue one.
std::string issued_refresh_token(int port);

// The status the service answers to a refresh with `token`.
int refresh_status(int port, const std::string& token);

}  // namespace yelt::testing
