// The protocol engine of one agent connection: frames cut at newlines, one
// response line per request, in request order.
#pragma once

#include "agent_api/methods/access/agent_state.h"

namespace yelt {

inline constexpr size_t kReadChunkBytes = 8192;

// Serves the connected socket `fd` until the connection ends; the caller closes it.
void serve_agent_connection(int fd, AgentState& state);

}  // namespace yelt
