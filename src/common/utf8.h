#pragma once

#include <string>
#include <string_view>

namespace yelt {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, as paths and texts are shown.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace yelt
