// The protocol engine of one agent connection: frames cut at newlines, one
// response line per request, in request order.
#pragma once

#include <chrono>

#include "agent_api/methods/access/agent_state.h"

namespace yelt {

inline constexpr size_t kReadChunkBytes = 8192;

// How long a connection may stay without a session before it is closed, so
// that idle clients cannot hold every slot.
inline constexpr std::chrono::milliseconds kSessionlessConnectionLimit{30'000};

// Serves the connected socket `fd` until the connection ends or has gone
// `sessionless_limit` without a session (since it connected or closed its
// session); the caller closes it.
void serve_agent_connection(int fd, AgentState& state,
                            std::chrono::milliseconds sessionless_limit = kSessionlessConnectionLimit);

}  // namespace yelt
