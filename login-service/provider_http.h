// Requests to the OpenID provider: plain GETs of its documents and form
// POSTs to its token endpoint, with TLS checked against the system's
// authorities for https addresses.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_io.h"
#include "common/result.h"

namespace yelt::login_service {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// Whatever goes to the provider (the client secret, codes, its keys) must
// not travel in clear across a network: an address must be https, or plain
// http to this machine's loopback address. The error names the address.
Status check_provider_address(const std::string& url);
// The scheme of an http(s) address ("https", "http"), else empty.
std::string url_scheme(const std::string& url);

// The JSON answer of a GET; a status outside 2xx is an error. Both refuse
// an address that check_provider_address refuses, before connecting.
Result<json> provider_get_json(const std::string& url);
// The JSON answer of a form POST; the error text quotes no value sent.
Result<json> provider_post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form,
                                const std::optional<BasicCredentials>& credentials);

}  // namespace yelt::login_service
