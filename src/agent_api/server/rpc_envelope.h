// The wire form of the agent protocol: reading one frame as a request
// envelope and writing success and error lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent_api/methods/protocol/agent_error.h"
#include "agent_api/methods/protocol/json_rpc.h"
#include "common/json_io.h"
#include "common/result.h"

namespace yelt {

// Reads one frame's bytes: invalid UTF-8 replaced, trailing white space
// removed, then exactly one envelope object with only its four members.
Result<JsonRpcRequest> read_rpc_request(std::string_view frame);

// One complete line (with its newline) for a success or an error. The id is
// written as the request spelt it.
std::string success_line(const JsonRpcRequest& request, const json& result);
std::string error_line(const std::optional<JsonRpcRequest>& request, const AgentError& error);
// The error line of a frame that is not a request: id null.
std::string protocol_error_line(std::string_view code);

// Removes every trailing character with the Unicode White_Space property.
std::string_view trim_trailing_white_space(std::string_view text);

}  // namespace yelt
