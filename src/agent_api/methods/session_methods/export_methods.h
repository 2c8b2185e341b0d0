// The session methods that act only with the user's consent, passed by the
// agent as an explicit flag: opening a path scope, and preparing and running
// the export of a job's result into an output scope. The agent learns file
// names only, never the resolved destination.
#pragma once

#include <memory>
#include <string>

#include "agent_api/methods/access/agent_hosts.h"
#include "agent_api/methods/protocol/method_table.h"

namespace yelt {

inline constexpr size_t kMaxScopedPathBytes = 4096;

// The installed account host; an empty slot answers as a failing host does.
AgentResult<std::shared_ptr<AgentAccountHost>> usable_account_host(AgentState& state);

// The subject the account host reports; without one, "agent.auth.required".
AgentResult<std::string> signed_in_subject(AgentAccountHost& host);

// converter.scope.open: {"scope_id", "expires_at"} of the new scope.
AgentResult<json> scope_open(const SessionCall& call);

// converter.export.prepare: the artifact check with the destination's name
// and whether the account must sign in first.
AgentResult<json> export_prepare(const SessionCall& call);

// converter.export.execute: the export answer with the destination's name.
AgentResult<json> export_execute(const SessionCall& call);

}  // namespace yelt
