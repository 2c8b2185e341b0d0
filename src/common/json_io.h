// JSON reading and writing on nlohmann/json.
// `json` keeps object keys in ascending byte order; `ordered_json` keeps the
// order of insertion (records with a declared key order).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace yelt {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Parses one JSON text. With `refuse_duplicate_keys`, an object that names a
// key twice ("a" and "\u0061" are the same key) is an error.
Result<json> parse_json(std::string_view text, bool refuse_duplicate_keys = false);
Result<ordered_json> parse_ordered_json(std::string_view text, bool refuse_duplicate_keys = false);

// Compact text; invalid UTF-8 inside strings becomes U+FFFD instead of failing.
std::string to_json_text(const json& value);
std::string to_json_text(const ordered_json& value);

// Indented text (two spaces), same replacement rule.
std::string to_pretty_json_text(const json& value);

// The JSON type name as the readers' error texts use it.
std::string json_type_name(const json& value);
std::string json_type_name(const ordered_json& value);

}  // namespace yelt
