// Pairing of an agent with the host: the one-time challenge, its request file
// in the private folder, the deep link and the agent program's launch; and the
// form of every agent id.
#pragma once

#include <cstdint>
#include <string>

#include "agent_api/methods/access/agent_state.h"
#include "common/json_io.h"
#include "common/result.h"

namespace yelt {

inline constexpr int64_t kPairingLifetimeSeconds = 60;
inline constexpr const char* kDeepLinkPrefix = "telvaro://converter/connect?request=";

struct PairingTicket {
  std::string request_id;
  std::string challenge_id;
  std::string code;
  int64_t expires_at = 0;
  std::string deep_link;
};

// "<prefix>-<unix seconds>-<16 hex digits>": 8 random bytes exclusive-or a process-wide counter.
std::string make_agent_id(const std::string& prefix);

Result<PairingTicket> start_pairing(AgentState& state, int64_t now);
void purge_expired_pairings(PairingSessionState& pairing, int64_t now);
std::string serialize_pairing_ticket(const PairingTicket& ticket);

// Deletes the first request file whose "challenge_id" is this one; failures are ignored.
void delete_pairing_file(const std::string& challenge_id);

Status launch_agent_app(const std::string& deep_link);

json describe_agent_connection();

}  // namespace yelt
