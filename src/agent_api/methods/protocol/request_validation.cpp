/*
 * Checks a parsed request envelope against the protocol's form and the method table, stopping at
 * the first rule it breaks and returning that rule's name.
 */
#include "agent_api/methods/protocol/request_validation.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace yelt {
namespace {

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte "é" counts
// once; the id limit below is in code points, not bytes.
size_t count_code_points(std::string_view text) {
  size_t n = 0;
  for (const char c : text) {
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool valid_id(const JsonRpcRequest& request) {
  const json& id = request.id;
  if (id.is_number_unsigned()) return true;
  // Values built in code may hold a non-negative integer as signed; a read
  // "-0" keeps its spelling and is refused.
  if (id.is_number_integer()) return id.get<int64_t>() >= 0 && !request.id_text;
  if (id.is_string()) {
    const size_t n = count_code_points(id.get_ref<const std::string&>());
    // An empty text id fails, as does one over 128 code points.
    return n >= 1 && n <= 128;
  }
  // Null, booleans, fractions, arrays and objects are refused; negative integers were refused
  // above.
  return false;
}

bool contains(const std::vector<const char*>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

}  // namespace

std::optional<std::string> validate_rpc_request(const JsonRpcRequest& request) {
  if (request.jsonrpc != "2.0") return "invalid_jsonrpc_version";
  if (!valid_id(request)) return "invalid_request_id";
  const AgentMethod* entry = find_agent_method(request.method);
  if (!entry) return "method_not_found";
  // Absent params and null params both fail here.
  if (!request.params || !request.params->is_object()) return "invalid_params";
  const json& params = *request.params;
  for (const char* name : entry->required) {
    if (!params.contains(name)) return "required_param_missing";
  }
  // Any extra name is refused, even when every required one is present.
  for (const auto& [name, value] : params.items()) {
    if (!contains(entry->required, name) && !contains(entry->optional, name)) return "unknown_param";
  }
  return std::nullopt;
}

}  // namespace yelt
