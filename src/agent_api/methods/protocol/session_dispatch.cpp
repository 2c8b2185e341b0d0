/*
 * Sends a session request that has passed the session check to the handler in its method-table
 * row, and wraps that handler's JSON in a response; converter.auth.status answers with the usable
 * account host's status.
 */
#include "agent_api/methods/protocol/session_dispatch.h"

#include "agent_api/methods/session_methods/export_methods.h"

namespace yelt {

AgentResult<JsonRpcResponse> dispatch_session_method(AgentState& state, const JsonRpcRequest& request,
                                                     const std::string& session_id, int64_t now) {
  // The handler works on a copy: the caller's text may belong to a map entry.
  const std::string own_session_id = session_id;
  const AgentMethod* method = find_agent_method(request.method);
  // An unknown name, a method on another road and a row with no handler all get the same
  // unavailable answer.
  if (!method || method->road != MethodRoad::kSession || !method->handler) return method_unavailable_error();
  YELT_TRY(auto result, method->handler(SessionCall{state, request, own_session_id, now}));
  return make_response(request, std::move(result));
}

AgentResult<json> auth_status_method(const SessionCall& call) {
  auto host = usable_account_host(call.state);
  if (!host) return host.error();
  auto status = (*host)->host_auth_status();
  if (!status) return map_backend_error(status.error());
  return std::move(*status);
}

}  // namespace yelt
