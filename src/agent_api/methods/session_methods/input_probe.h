// converter.input.probe: the engine looks at an input inside a scope and its
// JSON description goes back to the agent unchanged. The engine's answer file
// lives in the agent's private folder, never in the shared temporary folder.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "agent_api/methods/protocol/agent_error.h"
#include "agent_api/methods/access/agent_state.h"
#include "agent_api/methods/protocol/json_rpc.h"

namespace yelt {

// A probe that has not ended by then is killed with its process group.
inline constexpr std::chrono::milliseconds kProbeTimeout{120'000};
inline constexpr const char* kProbeFilePrefix = "yelt-agent-probe-";

// Probes the params' "path" in the scope found for the request.
AgentResult<JsonRpcResponse> probe_input(AgentState& state, const JsonRpcRequest& request, const EngineContext& scope,
                                         std::chrono::milliseconds timeout = kProbeTimeout);

// Runs with "in scope" once the input's path has been checked against the
// scope, before anything is held open, and with "checked" once the input has
// been checked and held open, just before the engine starts.
void set_probe_step_hook_for_testing(std::function<void(const std::string& step)> hook);

// The error with {"probe": document} as its details, replacing any it had.
AgentError attach_probe_details(AgentError error, json document);

}  // namespace yelt
