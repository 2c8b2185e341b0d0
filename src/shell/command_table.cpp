#include "shell/command_table.h"

#include <array>

namespace yelt {
namespace {

struct Entry {
  std::string_view name;
  CommandId id;
};

constexpr size_t kShortest = 7;
constexpr size_t kLongest = 23;
constexpr size_t kMaxSameLength = 3;

// Names grouped by their length, so a lookup is one length test and at most
// three whole-name comparisons.
struct ByLength {
  std::array<std::array<Entry, kMaxSameLength>, kLongest + 1> slots{};
  std::array<size_t, kLongest + 1> counts{};
};

constexpr std::array<Entry, kCommandCount> kEntries = {{
    {"get_job", CommandId::kGetJob},
    {"list_jobs", CommandId::kListJobs},
    {"retry_job", CommandId::kRetryJob},
    {"cancel_job", CommandId::kCancelJob},
    {"submit_conversion", CommandId::kSubmitConversion},
    {"reveal_exported_output", CommandId::kRevealExportedOutput},
    {"auth_config", CommandId::kAuthConfig},
    {"auth_dev_login", CommandId::kAuthDevLogin},
    {"agent_scope_open", CommandId::kAgentScopeOpen},
    {"agent_output_scope_open", CommandId::kAgentOutputScopeOpen},
    {"agent_connection_info", CommandId::kAgentConnectionInfo},
    {"run_conversion", CommandId::kRunConversion},
    {"engine_manifest", CommandId::kEngineManifest},
    {"export_artifact", CommandId::kExportArtifact},
    {"export_batch", CommandId::kExportBatch},
    {"pick_input_path", CommandId::kPickInputPath},
    {"pick_output_path", CommandId::kPickOutputPath},
    {"auth_status", CommandId::kAuthStatus},
    {"auth_login_start", CommandId::kAuthLoginStart},
    {"auth_register_start", CommandId::kAuthRegisterStart},
    {"auth_logout", CommandId::kAuthLogout},
    {"agent_pairing_start", CommandId::kAgentPairingStart},
    {"agent_connect_quillo", CommandId::kAgentConnectQuillo},
    {"agent_pending_approvals", CommandId::kAgentPendingApprovals},
    {"agent_decide_plan", CommandId::kAgentDecidePlan},
}};

constexpr ByLength group_by_length() {
  ByLength table{};
  for (const Entry& e : kEntries) {
    const size_t n = e.name.size();
    table.slots[n][table.counts[n]++] = e;
  }
  return table;
}

constexpr ByLength kByLength = group_by_length();

}  // namespace

std::optional<CommandId> recognise_command(std::string_view name) {
  const size_t n = name.size();
  if (n < kShortest || n > kLongest) return std::nullopt;
  for (size_t i = 0; i < kByLength.counts[n]; ++i) {
    if (kByLength.slots[n][i].name == name) return kByLength.slots[n][i].id;
  }
  return std::nullopt;
}

std::string_view command_name(CommandId id) {
  for (const Entry& e : kEntries) {
    if (e.id == id) return e.name;
  }
  return {};
}

bool runs_in_background(CommandId id) { return id >= CommandId::kRunConversion; }

}  // namespace yelt
