// What a session's job produced and where its export stands: the report, the
// artifact on disk and the newest export. File names only, never full paths,
// engine output or the hosts' error texts.
#pragma once

#include "agent_api/methods/protocol/agent_error.h"
#include "agent_api/methods/protocol/method_table.h"
#include "common/json_io.h"

namespace yelt {

// The artifact's only action offered to the agent.
inline constexpr const char* kArtifactDisplayAction = "open_in_diruvazavodur";

// The report of a job whose engine left no result record: its message and status.
json report_from_status(const json& job);

AgentResult<json> report_get(const SessionCall& call);
AgentResult<json> artifact_get(const SessionCall& call);
AgentResult<json> export_get(const SessionCall& call);

}  // namespace yelt
