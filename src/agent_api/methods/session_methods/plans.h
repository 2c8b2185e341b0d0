// Conversion plans: an agent fixes a request from paths in granted scopes and
// gets one pending approval that only the desktop user can approve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent_api/methods/protocol/agent_error.h"
#include "agent_api/methods/protocol/method_table.h"
#include "common/json_io.h"

namespace yelt {

inline constexpr int64_t kApprovalLifetimeSeconds = 900;
// The plans one session may hold that have not led to a job and not expired:
// far more than an agent waiting for the person needs, few enough that one
// agent cannot bury the others' plans or grow the database.
inline constexpr int64_t kMaxOpenPlansPerSession = 64;
// A conversion's parameters are a handful of numbers, flags and short texts;
// their JSON text is held to this many bytes.
inline constexpr size_t kMaxPlanParamsBytes = 4096;

// 64-bit FNV-1a of the compact text (keys sorted at every depth), as 16 hex digits.
std::string digest_request(const json& request);

// Refuses params that are neither an object nor null ("agent.plan.params_invalid";
// null is taken as an empty object), params longer than kMaxPlanParamsBytes ("agent.plan.params_too_large")
// and a session's plan past kMaxOpenPlansPerSession ("agent.plan.limit_reached",
// retryable); first removes the plans whose approval expired unused.
AgentResult<json> plan_create(const SessionCall& call);
AgentResult<json> plan_preview(const SessionCall& call);
AgentResult<json> plan_approve(const SessionCall& call);

}  // namespace yelt
