/*
 * Builds the agent's paths by joining fixed names onto the user's private runtime folder, without
 * touching the disk.
 */
#include "agent_api/methods/access/agent_endpoint.h"

#include <filesystem>

namespace yelt {

std::string agent_private_dir() { return private_runtime_dir(); }

std::string agent_socket_path() { return (std::filesystem::path(agent_private_dir()) / kAgentSocketName).string(); }

std::string pairing_request_dir() { return (std::filesystem::path(agent_private_dir()) / "pairing").string(); }

}  // namespace yelt
