// The organisation's OpenID provider as the service is told about it: a small
// JSON file, with the client secret in a file of its own.
#pragma once

#include <string>

#include "common/result.h"

namespace yelt::login_service {

// {"issuer": "https://id.example.org/realms/staff",
//  "client_id": "yelt-desktop",
//  "client_secret_file": "/etc/yelt-login-service/client-secret",
//  "public_url": "https://login.example.org"}
// public_url is where browsers reach this service (through the reverse proxy
// that adds TLS); the provider sends them back to public_url + "/loginCallback".
struct OidcSettings {
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  std::string public_url;  // without a trailing "/"
  std::string redirect_uri() const { return public_url + "/loginCallback"; }
};

// Reads the settings file and the secret file. A secret file that other
// users may read is refused.
Result<OidcSettings> read_oidc_settings(const std::string& path);

}  // namespace yelt::login_service
