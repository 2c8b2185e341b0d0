// Sign-in through the organisation's OpenID provider: the service is a
// relying party that sends the browser to the provider with an authorization
// code request (PKCE, S256) and redeems the code it brings back.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/json_io.h"
#include "common/result.h"
#include "identity.h"
#include "oidc_settings.h"

namespace yelt::login_service {

// What one sign-in sent to the provider and must see again.
struct ProviderRequest {
  std::string state;     // the signed value of the waiting sign-in
  std::string nonce;
  std::string verifier;  // PKCE code verifier
};

class OidcRelyingParty {
 public:
  // Reads the provider's discovery document and its keys.
  static Result<std::unique_ptr<OidcRelyingParty>> discover(OidcSettings settings);

  // The provider's authorization address for this sign-in.
  std::string authorization_url(const ProviderRequest& request) const;
  // Redeems the code at the token endpoint and checks the ID token; the
  // identity it proves, or why it proves none (no secret in the text).
  Result<Identity> redeem(const std::string& code, const ProviderRequest& request);

 private:
  OidcRelyingParty() = default;
  Result<json> current_keys(bool reload);

  OidcSettings settings_;
  std::string authorization_endpoint_;
  std::string token_endpoint_;
  std::string jwks_uri_;
  std::mutex keys_mutex_;
  json keys_;
};

}  // namespace yelt::login_service
