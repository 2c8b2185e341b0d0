/*
 * Reads single members of a request's params object without failing. Each reader answers empty,
 * none or false for a member that is absent or of the wrong type, and the handler then chooses the
 * error.
 */
#include "agent_api/methods/protocol/session_params.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

namespace yelt {

std::string text_param(const json& params, const char* name) {
  const auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Both tests are needed. A well-formed frame may carry the replacement character on purpose, and a
// damaged frame leaves its other texts intact.
bool path_text_was_replaced(const JsonRpcRequest& request, const std::string& text) {
  return request.replaced_invalid_utf8 && text.find("\xEF\xBF\xBD") != std::string::npos;
}

std::optional<int64_t> integer_param(const json& params, const char* name) {
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  // Unsigned is tested first because the integer test also holds for unsigned values, and
  // 9223372036854775808 would not fit int64_t.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::optional<int64_t> decimal_text_param(const json& params, const char* name) {
  const auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  const std::string_view text = it->get_ref<const std::string&>();
  const bool signed_text = text.starts_with('+') || text.starts_with('-');
  const std::string_view digits = text.substr(signed_text ? 1 : 0);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a minus sign but no plus sign.
  const std::string_view number = text.starts_with('+') ? digits : text;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

bool flag_param(const json& params, const char* name) {
  const auto it = params.find(name);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace yelt
