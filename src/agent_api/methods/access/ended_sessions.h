// A plan waits for the person only while the session that made it can still
// submit it. When a session ends (closed, expired, or gone with the program
// that held it) its waiting plans are withdrawn: their approval's decision
// becomes "withdrawn", so the person's list no longer shows them and a
// decision on them is refused, and the audit log says why.
#pragma once

#include <cstdint>
#include <optional>

#include "agent_api/methods/access/agent_state.h"

namespace yelt {

inline constexpr const char* kWithdrawnDecision = "withdrawn";

// Withdraws the waiting plans of the sessions that ended since the last call,
// first ending those expired by `expired_by` when it is given. A session whose
// plans could not be withdrawn (the database failed) is tried again on the
// next call.
void withdraw_plans_of_ended_sessions(AgentState& state, std::optional<int64_t> expired_by);

// At start no session of an earlier run is left: every plan still waiting is withdrawn.
void withdraw_plans_of_earlier_runs(AgentState& state, int64_t now);

}  // namespace yelt
