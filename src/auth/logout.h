// Signing out: revoke at the login service, delete the stored session,
// forget it in memory.
#pragma once

#include "auth/sign_in_check.h"
#include "common/result.h"

namespace yelt {

// The fields are cleared even when the service or the keyring fails; a
// keyring failure is then the error ("AUTH_CREDENTIAL_STORE_UNAVAILABLE: ...").
Result<AuthStatus> logout_session(AuthState& state);

}  // namespace yelt
