// How session handlers read their params after validation: leniently. A
// required key is present but may hold any JSON type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent_api/methods/protocol/json_rpc.h"
#include "common/json_io.h"

namespace yelt {

// The text, or the empty text when the member is absent or no text.
std::string text_param(const json& params, const char* name);
// A path text that may have lost bytes the agent sent: the frame held bytes
// that are not UTF-8 and the text holds U+FFFD. Such a path would name
// another file than the agent meant.
bool path_text_was_replaced(const JsonRpcRequest& request, const std::string& text);

// A JSON integer within the signed 64-bit range; anything else (a fraction,
// an exponent, a larger number, no number, no member) is none.
std::optional<int64_t> integer_param(const json& params, const char* name);

// A JSON text that is wholly a signed 64-bit decimal integer: an optional
// sign, then digits, nothing else. Anything else (also a JSON number) is none.
std::optional<int64_t> decimal_text_param(const json& params, const char* name);

// A JSON boolean; anything else reads as false.
bool flag_param(const json& params, const char* name);

}  // namespace yelt
