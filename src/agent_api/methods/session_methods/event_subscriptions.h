// Event subscriptions: a session follows the job event stream of its own
// jobs with a bounded long poll.
#pragma once

#include <cstdint>
#include <string>

#include "agent_api/methods/protocol/agent_error.h"
#include "agent_api/methods/access/agent_state.h"
#include "agent_api/methods/protocol/method_table.h"
#include "common/json_io.h"

namespace yelt {

inline constexpr size_t kMaxSubscriptionsPerSession = 8;
inline constexpr int64_t kMaxEventWaitMs = 5000;
inline constexpr int64_t kEventPollIntervalMs = 50;

AgentResult<json> events_subscribe(const SessionCall& call);
AgentResult<json> events_next(const SessionCall& call);
AgentResult<json> events_unsubscribe(const SessionCall& call);

// Stores max(stored, sequence); a poisoned lock or an unknown id changes nothing.
void advance_subscription(AgentState& state, const std::string& subscription_id, int64_t sequence);

}  // namespace yelt
