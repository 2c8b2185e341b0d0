// The protocol engine of one agent connection: frames cut at newlines, one
// response line per request, in request order.
#pragma once

#include <chrono>

#include "agent_api/methods/access/agent_state.h"
#include "agent_api/server/agent_clients.h"

namespace yelt {

inline constexpr size_t kReadChunkBytes = 8192;

// How long a connection may stay without a session before it is closed, so
// that idle clients cannot hold every slot.
inline constexpr std::chrono::milliseconds kSessionlessConnectionLimit{30'000};

// Serves the connected socket `fd` until the connection ends or has gone
// `sessionless_limit` without a live session (since it connected, or since
// its session was closed, here or elsewhere, or expired); the caller closes
// it. `session`, when given, receives the session the connection works in.
void serve_agent_connection(int fd, AgentState& state,
                            std::chrono::milliseconds sessionless_limit = kSessionlessConnectionLimit,
                            ConnectionSession* session = nullptr);

}  // namespace yelt
