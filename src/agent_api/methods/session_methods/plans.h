// Conversion plans: an agent fixes a request from paths in granted scopes and
// gets one pending approval that only the desktop user can approve.
#pragma once

#include <cstdint>
#include <string>

#include "agent_api/methods/protocol/agent_error.h"
#include "agent_api/methods/protocol/method_table.h"
#include "common/json_io.h"

namespace yelt {

inline constexpr int64_t kApprovalLifetimeSeconds = 900;

// 64-bit FNV-1a of the compact text (keys sorted at every depth), as 16 hex digits.
std::string digest_request(const json& request);

AgentResult<json> plan_create(const SessionCall& call);
AgentResult<json> plan_preview(const SessionCall& call);
AgentResult<json> plan_approve(const SessionCall& call);

}  // namespace yelt
