// Job submission: an approved plan becomes one job per idempotency key of the
// session, and the session owns that job from then on.
#pragma once

#include <cstddef>

#include "agent_api/methods/protocol/agent_error.h"
#include "agent_api/methods/protocol/method_table.h"
#include "common/json_io.h"

namespace yelt {

inline constexpr size_t kIdempotencyKeyMaxBytes = 256;

AgentResult<json> job_submit(const SessionCall& call);

}  // namespace yelt
