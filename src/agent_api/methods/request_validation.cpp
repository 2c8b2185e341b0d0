/*
 * Checks a framed JSON-RPC request against the protocol before any method runs: the version text,
 * the form of the id, a known method name, and a params object whose keys fit that method's row of
 * the table. Each row names a method, the keys it requires and the keys it may carry. Only the
 * presence of keys is tested, not their types. The first check that fails decides the answer,
 * which is a short error code text; success is none.
 */
#include "agent_api/methods/request_validation.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace yelt {
namespace {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte "é" counts
// once; the text is not checked for validity.
size_t count_code_points(std::string_view text) {
  size_t n = 0;
  for (const char c : text) {
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Ids may be non-negative integers or texts of 1 to 128 code points. The empty text, null,
// booleans, fractions, arrays and objects are refused.
bool valid_id(const JsonRpcRequest& request) {
  const json& id = request.id;
  if (id.is_number_unsigned()) return true;
  // Values built in code may hold a non-negative integer as signed; a read
  // "-0" keeps its spelling and is refused.
  if (id.is_number_integer()) return id.get<int64_t>() >= 0 && !request.id_text;
  if (id.is_string()) {
    const size_t n = count_code_points(id.get_ref<const std::string&>());
    return n >= 1 && n <= 128;
  }
  return false;
}

bool contains(const std::vector<const char*>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

}  // namespace

const std::vector<MethodParams>& agent_method_table() {
  // Built once on first call. Rows are searched linearly by exact name, so a name listed twice
  // would only ever match its first row.
  static const std::vector<MethodParams> table = {
      {"system.hello", {"protocol_versions", "client"}, {}},
      {"session.open", {"protocol_version", "challenge_id", "challenge_response", "client"}, {}},
      {"session.resume", {"protocol_version", "session_id", "resume_token", "client"}, {}},
      {"session.close", {"protocol_version", "session_id"}, {}},
      {"converter.capabilities.get", {"protocol_version", "session_id"}, {"if_none_match"}},
      {"converter.auth.status", {"protocol_version", "session_id"}, {}},
      {"converter.input.probe", {"protocol_version", "session_id", "scope_id", "path"}, {"format_hint"}},
      {"events.subscribe", {"protocol_version", "session_id", "topics"}, {"after_sequence"}},
      {"events.next", {"protocol_version", "session_id", "subscription_id"}, {"after_sequence", "wait_ms", "limit"}},
      {"events.unsubscribe", {"protocol_version", "session_id", "subscription_id"}, {}},
      {"converter.job.get", {"protocol_version", "session_id", "job_id"}, {}},
      {"converter.job.list", {"protocol_version", "session_id"}, {"cursor", "limit"}},
      {"converter.job.retry", {"protocol_version", "session_id", "job_id", "idempotency_key"}, {}},
      {"converter.job.cancel", {"protocol_version", "session_id", "job_id"}, {}},
      {"converter.job.submit", {"protocol_version", "session_id", "plan_id", "approval_id", "idempotency_key"}, {}},
      {"converter.report.get", {"protocol_version", "session_id", "job_id"}, {"cursor", "limit"}},
      {"converter.artifact.get", {"protocol_version", "session_id", "job_id"}, {"artifact_id"}},
      {"converter.export.get", {"protocol_version", "session_id", "job_id"}, {}},
      {"converter.export.prepare",
       {"protocol_version", "session_id", "job_id", "destination_scope_id", "destination"},
       {"overwrite"}},
      {"converter.export.execute",
       {"protocol_version", "session_id", "job_id", "destination_scope_id", "destination", "consent"},
       {"overwrite"}},
      {"converter.scope.open", {"protocol_version", "session_id", "path", "consent"}, {}},
      {"converter.plan.create",
       {"protocol_version", "session_id", "input", "output", "input_scope_id", "output_scope_id", "src_format",
        "dst_format", "params"},
       {"overwrite"}},
      {"converter.plan.preview", {"protocol_version", "session_id", "plan_id"}, {}},
      {"converter.plan.approve", {"protocol_version", "session_id", "plan_id", "approval_id", "decision"}, {}},
  };
  return table;
}

std::optional<std::string> validate_rpc_request(const JsonRpcRequest& request) {
  // The order of the checks sets which code is reported: a request with both a bad id and an
  // unknown method answers invalid_request_id.
  if (request.jsonrpc != "2.0") return "invalid_jsonrpc_version";
  if (!valid_id(request)) return "invalid_request_id";
  const auto& table = agent_method_table();
  const auto entry = std::find_if(table.begin(), table.end(),
                                  [&](const MethodParams& m) { return request.method == m.method; });
  if (entry == table.end()) return "method_not_found";
  // Absent params and array params are both refused. This check comes after the method lookup, so
  // an unknown method with bad params answers method_not_found.
  if (!request.params || !request.params->is_object()) return "invalid_params";
  const json& params = *request.params;
  // Only presence is checked here: a required key holding null or any other JSON type passes.
  for (const char* name : entry->required) {
    if (!params.contains(name)) return "required_param_missing";
  }
  for (const auto& [name, value] : params.items()) {
    // Every key must be listed in the row, as required or optional; one extra key refuses the
    // whole request.
    if (!contains(entry->required, name) && !contains(entry->optional, name)) return "unknown_param";
  }
  return std::nullopt;
}

}  // namespace yelt
