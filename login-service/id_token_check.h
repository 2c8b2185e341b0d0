// The checks of an ID token that make it proof of who signed in: its
// signature against the provider's published keys (JWKS), then its issuer,
// audience, expiry and nonce.
#pragma once

#include <cstdint>
#include <string>

#include "common/json_io.h"
#include "common/result.h"
#include "identity.h"

namespace yelt::login_service {

struct IdTokenExpectations {
  std::string issuer;
  std::string client_id;
  std::string nonce;
  int64_t now = 0;
};

// The identity the token names, or why it is refused.
Result<Identity> check_id_token(const std::string& id_token, const json& jwks, const IdTokenExpectations& expected);

}  // namespace yelt::login_service
