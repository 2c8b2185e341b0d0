// Where requests go once the router has checked their session: the session
// methods and the input probe. Their handlers live with the features they serve.
#pragma once

#include <cstdint>
#include <string>

#include "agent_api/methods/agent_error.h"
#include "agent_api/methods/agent_state.h"
#include "agent_api/methods/json_rpc.h"

namespace yelt {

// One of the 18 session methods, for a session that was live when checked.
AgentResult<JsonRpcResponse> dispatch_session_method(AgentState& state, const JsonRpcRequest& request,
                                                     const std::string& session_id, int64_t now);

// converter.input.probe, for a session that was live when checked.
AgentResult<JsonRpcResponse> route_input_probe(AgentState& state, const JsonRpcRequest& request, int64_t now);

// The answer of a method whose handler this build does not have yet.
AgentError method_unavailable_error();

}  // namespace yelt
