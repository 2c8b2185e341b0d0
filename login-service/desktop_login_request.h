// The desktop's request to sign in, as its browser brings it to
// /desktop/login/start, checked before anyone is asked to confirm.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/result.h"

namespace yelt::login_service {

struct DesktopLoginRequest {
  std::string state;
  std::string redirect_uri;
  std::string code_challenge;
  uint16_t callback_port = 0;  // of redirect_uri
};

// The query parameters as the server parsed them; a name given twice is
// refused. Only a loopback callback "http://127.0.0.1:<port>/callback"
// (RFC 8252) may receive the handoff, and the challenge must be S256.
// The error is a short reason that quotes none of the values.
Result<DesktopLoginRequest> read_desktop_login_request(const std::multimap<std::string, std::string>& params);

// The address the browser is sent back to with the handoff.
std::string handoff_redirect(const DesktopLoginRequest& request, const std::string& handoff);

// The address the browser is sent back to when the sign-in failed: an
// RFC 6749 error code and a short description (never a secret), so the
// desktop's window can say why instead of waiting.
std::string refusal_redirect(const DesktopLoginRequest& request, const std::string& error,
                             const std::string& description);

}  // namespace yelt::login_service
