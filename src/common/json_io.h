// JSON reading and writing on nlohmann/json.
// `json` keeps object keys in ascending byte order; `ordered_json` keeps the
// order of insertion (records with a declared key order).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/result.h"

namespace yelt {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Reads one JSON text with the shared reader (json_reader.h): too deep a
// nesting or a byte-order mark is an error, and so is a repeated key ("a" and
// "\u0061" are the same key) where `repeated_keys` says so.
Result<json> parse_json(std::string_view text, RepeatedKeys repeated_keys = RepeatedKeys::kKeepLast);
Result<ordered_json> parse_ordered_json(std::string_view text, RepeatedKeys repeated_keys = RepeatedKeys::kKeepLast);

// Compact text; invalid UTF-8 inside strings becomes U+FFFD instead of failing.
std::string to_json_text(const json& value);
std::string to_json_text(const ordered_json& value);

// Indented text (two spaces), same replacement rule.
std::string to_pretty_json_text(const json& value);

// The JSON type name as the readers' error texts use it.
std::string json_type_name(const json& value);
std::string json_type_name(const ordered_json& value);

}  // namespace yelt
