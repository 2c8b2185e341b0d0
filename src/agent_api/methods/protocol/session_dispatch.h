// Where session methods go once the router has checked their session: the
// handler in their row of the method table.
#pragma once

#include <cstdint>
#include <string>

#include "agent_api/methods/protocol/agent_error.h"
#include "agent_api/methods/access/agent_state.h"
#include "agent_api/methods/protocol/json_rpc.h"
#include "agent_api/methods/protocol/method_table.h"

namespace yelt {

// One of the 18 session methods, for a session that was live when checked.
AgentResult<JsonRpcResponse> dispatch_session_method(AgentState& state, const JsonRpcRequest& request,
                                                     const std::string& session_id, int64_t now);

// converter.auth.status: the account host's status snapshot, unchanged.
AgentResult<json> auth_status_method(const SessionCall& call);

}  // namespace yelt
