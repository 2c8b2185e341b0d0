#pragma once

#include <string>
#include <string_view>

namespace yelt {

bool is_valid_utf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8_sequence_length(std::string_view s, size_t i);

// Invalid sequences become U+FFFD, as paths and texts are shown.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace yelt
