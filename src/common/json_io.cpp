/*
 * Thin wrappers over the shared event reader and nlohmann's dump, for both the sorted and the
 * insertion-ordered JSON types. type_name_impl names a value's kind for error texts. It quotes
 * booleans, numbers and strings, so the message shows the value that was found.
 */
#include "common/json_io.h"

namespace yelt {
namespace {

template <class J>
std::string type_name_impl(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    // nlohmann reads non-negative integers as unsigned, so both integer kinds are named alike: 5
    // reads as integer `5`.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      // dump quotes and escapes the string, and replace turns invalid UTF-8 into U+FFFD instead of
      // throwing.
      return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // This catches the library's binary and discarded kinds.
    default:
      return "value";
  }
}

}  // namespace

Result<json> parse_json(std::string_view text, RepeatedKeys repeated_keys) {
  return read_json_value<json>(text, repeated_keys);
}

Result<ordered_json> parse_ordered_json(std::string_view text, RepeatedKeys repeated_keys) {
  return read_json_value<ordered_json>(text, repeated_keys);
}

std::string to_json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string to_json_text(const ordered_json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string to_pretty_json_text(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string json_type_name(const json& value) { return type_name_impl(value); }
std::string json_type_name(const ordered_json& value) { return type_name_impl(value); }

}  // namespace yelt
