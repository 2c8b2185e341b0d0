// Bytes as lower-case hexadecimal digits, and one digit's value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace yelt {

std::string hex_encode(std::span<const uint8_t> bytes);

// The bytes that `hex` spells (either letter case); none when it is not
// pairs of hexadecimal digits.
std::optional<std::string> hex_decode(std::string_view hex);

// 0-15 for 0-9, a-f and A-F; -1 for any other character.
int hex_digit_value(char c);

}  // namespace yelt
