// The page on which the person signed in to this computer confirms that the
// desktop may sign in as them.
#pragma once

#include <string>

#include "identity.h"

namespace yelt::login_service {

inline constexpr const char* kConfirmPath = "/desktop/login/confirm";

// The form posts `sign_in` (the signed value of the waiting sign-in) to kConfirmPath.
std::string confirmation_page(const Identity& who, const std::string& sign_in_key);

}  // namespace yelt::login_service
