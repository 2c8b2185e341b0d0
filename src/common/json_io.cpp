#include "common/json_io.h"

#include <set>
#include <vector>

namespace yelt {
namespace {

struct DuplicateKey {
  std::string key;
};

template <class J>
Result<J> parse_impl(std::string_view text, bool refuse_duplicate_keys) {
  try {
    if (!refuse_duplicate_keys) return J::parse(text.begin(), text.end());
    std::vector<std::set<std::string>> open_objects;
    const auto callback = [&](int /*depth*/, typename J::parse_event_t event, J& parsed) {
      switch (event) {
        case J::parse_event_t::object_start:
          open_objects.emplace_back();
          break;
        case J::parse_event_t::object_end:
          open_objects.pop_back();
          break;
        case J::parse_event_t::key: {
          auto key = parsed.template get<std::string>();
          if (!open_objects.back().insert(key).second) throw DuplicateKey{std::move(key)};
          break;
        }
        default:
          break;
      }
      return true;
    };
    return J::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateKey& dup) {
    return fail("duplicate field `" + dup.key + "`");
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

template <class J>
std::string type_name_impl(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

Result<json> parse_json(std::string_view text, bool refuse_duplicate_keys) {
  return parse_impl<json>(text, refuse_duplicate_keys);
}

Result<ordered_json> parse_ordered_json(std::string_view text, bool refuse_duplicate_keys) {
  return parse_impl<ordered_json>(text, refuse_duplicate_keys);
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
