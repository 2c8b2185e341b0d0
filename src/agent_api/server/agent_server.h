// The agent endpoint: a Unix socket in the user's private folder, one accept
// thread and one thread per connected client (at most 16 at a time).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent_api/methods/access/agent_state.h"
#include "agent_api/server/agent_clients.h"
#include "agent_api/server/agent_connection.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace yelt {

// Starts the detached accept thread; answers the socket path, or the error
// when the thread cannot be started. Socket problems after that are reported
// on standard error only.
// `sessionless_limit`: how long a connection may go without a session.
Result<std::string> start_agent_pipe_server(
    std::shared_ptr<AgentState> state, std::chrono::milliseconds sessionless_limit = kSessionlessConnectionLimit);

// The body of the accept thread; returns only when another user holds the
// private folder, after saying so once.
void accept_agent_clients(const std::string& socket_path, std::shared_ptr<AgentClients> clients,
                          std::shared_ptr<AgentState> state,
                          std::chrono::milliseconds sessionless_limit = kSessionlessConnectionLimit);

// The body of one client thread: serves, closes and gives the slot back.
void run_agent_client(UniqueFd fd, std::shared_ptr<AgentClients> clients, std::shared_ptr<AgentClients::Client> slot,
                      std::shared_ptr<AgentState> state, std::chrono::milliseconds sessionless_limit);

// Binds and listens on the socket in its private folder, replacing the
// socket file of a server that is gone, never one that still answers.
Result<UniqueFd> create_agent_socket(const std::string& socket_path);

}  // namespace yelt
