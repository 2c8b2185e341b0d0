// Where the login service and the identity server live. The built-in
// addresses are kept here and nowhere else; environment variables override them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yelt {

inline constexpr std::string_view kBuiltInBrokerUrl = "https://login.yelt-converter.com";
inline constexpr std::string_view kBuiltInIdentityServer = "https://sso.yelt-converter.com/sign";

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name);

// YELT_AUTH_BROKER_URL; empty when it is not set.
std::string broker_url_setting();
// YELT_AUTH_REDIRECT_URI, else the built-in login service + "/loginCallback".
std::string redirect_uri_setting();
// YELT_MAXKEY_SERVER, else the built-in identity server.
std::string identity_server_setting();

}  // namespace yelt
