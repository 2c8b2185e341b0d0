// Whether a well-formed envelope is a request of the agent protocol at all:
// version, id form, method name and param names (not their values).
#pragma once

#include <optional>
#include <string>

#include "agent_api/methods/protocol/json_rpc.h"
#include "agent_api/methods/protocol/method_table.h"

namespace yelt {

// Empty when the request passes, else the reason of the first rule it breaks:
// "invalid_jsonrpc_version", "invalid_request_id", "method_not_found",
// "invalid_params", "required_param_missing" or "unknown_param".
std::optional<std::string> validate_rpc_request(const JsonRpcRequest& request);

}  // namespace yelt
