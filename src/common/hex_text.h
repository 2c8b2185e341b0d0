// Bytes as lower-case hexadecimal digits, and one digit's value.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace yelt {

std::string hex_encode(std::span<const uint8_t> bytes);

// 0-15 for 0-9, a-f and A-F; -1 for any other character.
int hex_digit_value(char c);

}  // namespace yelt
