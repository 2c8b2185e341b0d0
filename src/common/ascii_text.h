// Letter case of ASCII only: format names and extensions are compared this
// way, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace yelt {

// A-Z become a-z; every other byte stays.
std::string ascii_lower(std::string_view text);

}  // namespace yelt
