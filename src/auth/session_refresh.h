// Renewing the session on demand with the refresh token. There is no timer:
// the status command and the sign-in check ask for it.
#pragma once

#include "common/result.h"

namespace yelt {

struct AuthState;

// Succeeds without a request while the session has more than 60 seconds
// left or no refresh token; repeats a failure of the last 59 seconds without
// a request; otherwise renews the session and stores it.
Status refresh_session(AuthState& state);

}  // namespace yelt
