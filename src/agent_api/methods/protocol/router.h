// The entry point of every agent request after framing: validation, the
// session checks, and the methods that open, extend and end sessions.
#pragma once

#include <cstdint>
#include <string>

#include "agent_api/methods/protocol/agent_error.h"
#include "agent_api/methods/access/agent_state.h"
#include "agent_api/methods/protocol/json_rpc.h"

namespace yelt {

// The product id the agent program sends at /client/product_id.
inline constexpr const char* kTrustedAgentProductId = "com.telvaro.desktop";
inline constexpr int64_t kSessionLifetimeSeconds = 900;

AgentResult<JsonRpcResponse> route_agent_request(AgentState& state, const JsonRpcRequest& request, int64_t now);

struct OpenedSession {
  std::string session_id;
  std::string resume_token;
  int64_t expires_at = 0;
};

// Each runs with the pairing/session lock held.
AgentResult<JsonRpcResponse> open_session(const JsonRpcRequest& request, PairingSessionState& pairing, int64_t now);
AgentResult<OpenedSession> verify_pairing_challenge(PairingSessionState& pairing, const std::string& challenge_id,
                                                    const std::string& response, int64_t now);
AgentResult<int64_t> resume_session(PairingSessionState& pairing, const std::string& session_id,
                                    const std::string& resume_token, int64_t now);
bool session_exists(PairingSessionState& pairing, const std::string& session_id, int64_t now);
AgentStatus check_protocol_and_session(const json& params, PairingSessionState& pairing, int64_t now);
void purge_expired_sessions(PairingSessionState& pairing, int64_t now);

}  // namespace yelt
