// How the service keeps the secrets it hands out: as SHA-256 digests.
#pragma once

#include <string>
#include <string_view>

namespace yelt::login_service {

// SHA-256 of the text, as 64 lower-case hex digits.
std::string token_digest(std::string_view token);

// Equality that takes the same time wherever the texts differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace yelt::login_service
