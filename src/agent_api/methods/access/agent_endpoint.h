// Where the agent endpoint lives on this system: the user's private runtime
// folder holding the socket, the pairing request files and the probes' answers.
#pragma once

#include <string>

#include "common/result.h"
#include "platform/private_dir.h"

namespace yelt {

inline constexpr const char* kAgentSocketName = "diruvazavodur-agent-v1";

// The private folder's path; creates nothing.
std::string agent_private_dir();
// The socket's path in it; creates nothing.
std::string agent_socket_path();
// The pairing request folder in it; creates nothing.
std::string pairing_request_dir();

}  // namespace yelt
