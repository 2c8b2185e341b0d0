// How session handlers read their params after validation: leniently. A
// required key is present but may hold any JSON type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_io.h"

namespace yelt {

// The text, or the empty text when the member is absent or no text.
std::string text_param(const json& params, const char* name);

// A JSON integer within the signed 64-bit range; anything else (a fraction,
// an exponent, a larger number, no number, no member) is none.
std::optional<int64_t> integer_param(const json& params, const char* name);

// A JSON text that is wholly a signed 64-bit decimal integer: an optional
// sign, then digits, nothing else. Anything else (also a JSON number) is none.
std::optional<int64_t> decimal_text_param(const json& params, const char* name);

// A JSON boolean; anything else reads as false.
bool flag_param(const json& params, const char* name);

}  // namespace yelt
