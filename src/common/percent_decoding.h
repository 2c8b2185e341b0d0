// Percent-decoding of URL parts.
#pragma once

#include <string>
#include <string_view>

namespace yelt {

// "%" and two hex digits become that byte; any other "%" and "+" stay. The
// result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace yelt
