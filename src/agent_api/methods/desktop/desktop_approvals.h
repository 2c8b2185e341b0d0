// The desktop side of plan approval: the list of plans that wait for the
// user's decision, and the decision itself. Errors are desktop texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent_api/methods/access/agent_state.h"
#include "common/json_io.h"
#include "common/result.h"

namespace yelt {

struct PendingApprovalRow {
  std::string plan_id;
  std::string approval_id;
  int64_t created_at = 0;
  int64_t expires_at = 0;
  std::string request_json;
};

// Approves or rejects the newest pending approval of the plan; answers
// {"approval_id","decision","plan_id"}. A plan whose session has ended is
// refused with a text that says so.
Result<json> decide_plan(AgentState& state, const std::string& plan_id, const std::string& decision, int64_t now);

// Every plan whose newest approval still waits (pending, unexpired, not
// consumed) and whose session is open: each session's newest first, then each one's second newest, and
// so on; newest first among those. A session holds few such plans.
Result<std::vector<json>> list_pending_approvals(AgentState& state);

// The query behind list_pending_approvals (?1 the current Unix time).
const char* pending_approvals_query();

// One item per row, in row order; no item carries a path.
std::vector<json> pending_approval_summary(const std::vector<PendingApprovalRow>& rows);

}  // namespace yelt
