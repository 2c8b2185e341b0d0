// The 25 desktop commands: their names and whether they run on the main
// thread or as background work.
#pragma once

#include <optional>
#include <string_view>

namespace yelt {

enum class CommandId {
  // Answered on the main thread.
  kGetJob,
  kListJobs,
  kRetryJob,
  kCancelJob,
  kSubmitConversion,
  kRevealExportedOutput,
  kAuthConfig,
  kAuthDevLogin,
  kAgentScopeOpen,
  kAgentOutputScopeOpen,
  kAgentConnectionInfo,
  // Background work.
  kRunConversion,
  kEngineManifest,
  kExportArtifact,
  kExportBatch,
  kPickInputPath,
  kPickOutputPath,
  kAuthStatus,
  kAuthLoginStart,
  kAuthRegisterStart,
  kAuthLogout,
  kAgentPairingStart,
  kAgentConnectQuillo,
  kAgentPendingApprovals,
  kAgentDecidePlan,
};

inline constexpr int kCommandCount = 25;

// The case labels of each group, for a switch over one group that still names
// every command: switches over CommandId have no default, so the compiler
// names a command that a switch forgets.
#define YELT_MAIN_THREAD_COMMAND_CASES \
  case CommandId::kGetJob: \
  case CommandId::kListJobs: \
  case CommandId::kRetryJob: \
  case CommandId::kCancelJob: \
  case CommandId::kSubmitConversion: \
  case CommandId::kRevealExportedOutput: \
  case CommandId::kAuthConfig: \
  case CommandId::kAuthDevLogin: \
  case CommandId::kAgentScopeOpen: \
  case CommandId::kAgentOutputScopeOpen: \
  case CommandId::kAgentConnectionInfo:
#define YELT_BACKGROUND_COMMAND_CASES \
  case CommandId::kRunConversion: \
  case CommandId::kEngineManifest: \
  case CommandId::kExportArtifact: \
  case CommandId::kExportBatch: \
  case CommandId::kPickInputPath: \
  case CommandId::kPickOutputPath: \
  case CommandId::kAuthStatus: \
  case CommandId::kAuthLoginStart: \
  case CommandId::kAuthRegisterStart: \
  case CommandId::kAuthLogout: \
  case CommandId::kAgentPairingStart: \
  case CommandId::kAgentConnectQuillo: \
  case CommandId::kAgentPendingApprovals: \
  case CommandId::kAgentDecidePlan:

// Exact, case-sensitive match; none for anything else.
std::optional<CommandId> recognise_command(std::string_view name);

std::string_view command_name(CommandId id);

bool runs_in_background(CommandId id);

}  // namespace yelt
