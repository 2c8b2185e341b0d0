/*
 * Reads one member of a params object by name; a missing member or one of another JSON type gives
 * an empty text, none or false rather than an error.
 */
#include "agent_api/methods/session_params.h"

#include <limits>

namespace yelt {

std::string text_param(const json& params, const char* name) {
  const auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<int64_t> integer_param(const json& params, const char* name) {
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    // A value above the signed maximum, such as 2^63, would wrap to a negative number on the cast,
    // so it reads as none.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

bool flag_param(const json& params, const char* name) {
  const auto it = params.find(name);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace yelt
