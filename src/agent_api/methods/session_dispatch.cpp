#include "agent_api/methods/session_dispatch.h"

namespace yelt {

// Handlers join here as their features are built; until then each such
// method answers that it is not available.

AgentError method_unavailable_error() {
  return make_agent_error("capability_unavailable", "agent.method.unavailable", false);
}

AgentResult<JsonRpcResponse> dispatch_session_method(AgentState& /*state*/, const JsonRpcRequest& /*request*/,
                                                     const std::string& /*session_id*/, int64_t /*now*/) {
  return method_unavailable_error();
}

AgentResult<JsonRpcResponse> route_input_probe(AgentState& /*state*/, const JsonRpcRequest& /*request*/,
                                               int64_t /*now*/) {
  return method_unavailable_error();
}

}  // namespace yelt
