// Path scopes: the folders (or single files) an agent may name, granted by
// the desktop user for 30 minutes, and the checks of a path against them.
// Paths are compared in canonical form; their bytes are kept as the file
// system gave them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent_api/methods/protocol/agent_error.h"
#include "agent_api/methods/access/agent_state.h"
#include "agent_api/methods/protocol/json_rpc.h"
#include "common/result.h"
#include "platform/confined_files.h"

namespace yelt {

inline constexpr int64_t kScopeLifetimeSeconds = 1800;
inline constexpr const char* kScopeStatePoisoned = "scope state is poisoned";

struct ScopeGrant {
  std::string scope_id;
  int64_t expires_at = 0;
};

enum class ScopedPathKind {
  kInput,
  kOutput,
  // An output that must lie strictly inside the root: replacing the root
  // itself would remove the whole granted folder.
  kExportDestination,
};

// Grants a scope for the path (a folder, or a file with its folder as root).
// A link as the last component is refused; links above it are resolved.
Result<ScopeGrant> grant_scope(AgentState& state, const std::string& path, int64_t now);

// The desktop's grants, at the system clock's time: the path as given, and
// for an output the folder itself or else its parent folder.
Result<ScopeGrant> grant_input_scope(const std::string& path, AgentState& state);
Result<ScopeGrant> grant_output_scope(const std::string& path, AgentState& state);

// {"scope_id":...,"expires_at":...} in this order.
std::string serialize_scope_grant(const ScopeGrant& grant);

// The engine context of the scope named by the request's "scope_id".
AgentResult<EngineContext> find_scope(AgentState& state, const JsonRpcRequest& request, int64_t now);

// The canonical path of an existing file or folder under `root`.
AgentResult<std::string> check_path_in_scope(const std::string& root, const std::string& path);

// The canonical path that `path` names inside the scope; an output need not
// exist, but its folder must. `root`, when given, receives the scope's root
// as granted, for writes that must stay beneath it.
AgentResult<std::string> resolve_scoped_path(AgentState& state, const std::string& scope_id, const std::string& path,
                                             ScopedPathKind kind, int64_t now, PinnedFolder* root = nullptr);

// Refuses ("agent.scope.path_escape") a path in the program's data or
// runtime folder, and a file that is the same file (device and inode) as the
// database, one of its journal files or a file of the job workspace (a
// private artifact or one of its members), reached through a hard link.
AgentStatus refuse_program_files(const AgentState& state, const std::string& path);

// The input a stored request names, checked again before it is run: it must
// still be the file that was checked (no link swapped in on its way) and not
// one of the program's own files.
AgentStatus recheck_stored_input(const AgentState& state, const json& request);

// The paths an agent must never see: the program's own folders (as given
// and resolved) and the root and file of every scope.
std::vector<std::string> paths_known_to_program(AgentState& state);

}  // namespace yelt
