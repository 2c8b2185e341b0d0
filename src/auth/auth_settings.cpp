/*
 * Reads the auth settings from environment variables; the redirect URI and identity server fall
 * back to built-in addresses, and the broker URL falls back to empty.
 */
#include "auth/auth_settings.h"

#include <cstdlib>

#include "common/utf8.h"

namespace yelt {

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  // Invalid UTF-8 counts as unset.
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string broker_url_setting() { return unicode_env("YELT_AUTH_BROKER_URL").value_or(std::string()); }

std::string redirect_uri_setting() {
  return unicode_env("YELT_AUTH_REDIRECT_URI").value_or(std::string(kBuiltInBrokerUrl) + "/loginCallback");
}

std::string identity_server_setting() {
  return unicode_env("YELT_MAXKEY_SERVER").value_or(std::string(kBuiltInIdentityServer));
}

}  // namespace yelt
