// The job methods on the jobs a session submitted: read one, page through
// them, retry and cancel one. The agent sees each job in its agent view.
#pragma once

#include <cstdint>
#include <string>

#include "agent_api/methods/protocol/agent_error.h"
#include "agent_api/methods/protocol/method_table.h"
#include "common/json_io.h"

namespace yelt {

inline constexpr int64_t kJobPageDefault = 50;
inline constexpr int64_t kJobPageMax = 100;

AgentError job_not_found_error();

// The `job_id` param of a job the session submitted. Any other job is not
// found, so a session cannot even learn that another session's job exists.
AgentResult<std::string> own_job_param(const SessionCall& call);

AgentResult<json> job_get(const SessionCall& call);
AgentResult<json> job_list(const SessionCall& call);
AgentResult<json> job_retry(const SessionCall& call);
AgentResult<json> job_cancel(const SessionCall& call);

}  // namespace yelt
