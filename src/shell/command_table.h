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

// Exact, case-sensitive match; none for anything else.
std::optional<CommandId> recognise_command(std::string_view name);

std::string_view command_name(CommandId id);

bool runs_in_background(CommandId id);

}  // namespace yelt
