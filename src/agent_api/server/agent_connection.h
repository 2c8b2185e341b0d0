// The protocol engine of one agent connection: frames cut at newlines, one
// response line per request, in request order.
#pragma once

#include "agent_api/methods/agent_state.h"

namespace yelt {

inline constexpr size_t kReadChunkBytes = 8192;

// Serves the connected socket `fd` until the connection ends; the caller closes it.
void serve_agent_connection(int fd, AgentState& state);

// Writes all of `text`; false when the peer is gone or the write failed.
bool write_all_to_socket(int fd, std::string_view text);

}  // namespace yelt
