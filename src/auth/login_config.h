// How sign-in works on this host, the registration page, and the refused
// development sign-in.
#pragma once

#include <string>
#include <string_view>

#include "auth/sign_in_check.h"
#include "common/json_io.h"
#include "common/result.h"

namespace yelt {

struct AuthState;

// The description the page reads before its sign-in prompts; never fails.
json auth_config(const AuthState& state);

// The registration page for an identity-server base address.
std::string registration_page_url(std::string_view base);

// Opens the identity server's registration page; answers {"started": true, "url": ...}.
Result<json> start_registration();

// Always refused; changes nothing.
Result<AuthStatus> auth_dev_login(std::string_view subject_id, AuthState& state);

}  // namespace yelt
