/*
 * Runs the desktop commands that may block. start_background_command copies the application
 * handles and the dialogs into a pool task, and a worker runs run_background_body for it. That
 * body reads the arguments through CommandArgs, takes the handles it needs through need, calls the
 * command's body function and serialises its result. When the body throws, or the task never runs,
 * the pool answers with background_fallback instead. Argument errors leave through YELT_TRY as
 * error answers, because an Error converts implicitly to a CommandAnswer.
 */
#include "shell/background_commands.h"

#include <stdexcept>

#include "agent_api/methods/desktop/desktop_approvals.h"
#include "agent_api/methods/access/pairing.h"
#include "auth/auth_state.h"
#include "auth/browser_login.h"
#include "auth/login_config.h"
#include "auth/logout.h"
#include "auth/session_refresh.h"
#include "auth/sign_in_check.h"
#include "common/clock.h"
#include "common/operational_log.h"
#include "jobs/runs/engine_program.h"
#include "jobs/exports/export_artifact.h"
#include "jobs/runs/job_submission.h"
#include "shell/blocking_pool.h"
#include "shell/command_answers.h"
#include "shell/command_args.h"
#include "shell/command_records.h"
#include "shell/file_dialog_requests.h"

namespace yelt {
namespace {

// An error becomes an error answer. No chosen path becomes JSON null, and a chosen path becomes a
// JSON string.
CommandAnswer path_answer(const Result<std::optional<std::string>>& chosen) {
  if (!chosen) return error_answer(chosen.error());
  return value_answer(*chosen ? to_json_text(json(**chosen)) : "null");
}

CommandAnswer json_answer(const Result<json>& value) {
  if (!value) return error_answer(value.error());
  return value_answer(to_json_text(*value));
}

// A handle the body needs but the application state lacks.
// Thrown, so the command answers as a failed task does.
template <class T>
T& need(const std::shared_ptr<T>& handle, const char* missing = kStateNotReady) {
  // The exception reaches the pool's run step, which replaces the answer with background_fallback
  // of its text.
  if (!handle) throw std::runtime_error(missing);
  return *handle;
}

constexpr const char* kNoDialogs = "no file dialogs are available";

}  // namespace

CommandAnswer run_background_body(CommandId id, const json& args, const AppState& state,
                                  const std::shared_ptr<FileDialogs>& dialogs) {
  // The command's name is used in the argument error texts, for example "missing required key
  // request".
  const CommandArgs a(args, command_name(id));
  switch (id) {
    case CommandId::kRunConversion: {
      YELT_TRY(auto request, a.conversion_request("request"));
      return value_answer(serialize_run_conversion_result(run_conversion_body(need(state.job_store), request)));
    }
    case CommandId::kEngineManifest:
      return value_answer(serialize_engine_availability(engine_manifest_body(need(state.job_store).engine_path)));
    case CommandId::kExportArtifact: {
      YELT_TRY(auto request, a.export_request("request"));
      auto result = export_artifact_body(request, need(state.job_store), need(state.auth_state));
      if (!result) return error_answer(result.error());
      return value_answer(serialize_export_result(*result));
    }
    case CommandId::kExportBatch: {
      YELT_TRY(auto request, a.batch_export_request("request"));
      auto result = export_batch_body(request, need(state.job_store), need(state.auth_state));
      if (!result) return error_answer(result.error());
      return value_answer(serialize_batch_export_result(*result));
    }
    case CommandId::kPickInputPath: {
      YELT_TRY(auto pick, read_pick_input_args(args));
      return path_answer(pick_input_path_body(need(dialogs, kNoDialogs), pick.directory, pick.extensions));
    }
    case CommandId::kPickOutputPath: {
      YELT_TRY(auto pick, read_pick_output_args(args));
      return path_answer(
          pick_output_path_body(need(dialogs, kNoDialogs), pick.to, pick.suggested_name, pick.batch, pick.suggested_path));
    }
    case CommandId::kAuthStatus: {
      AuthState& auth = need(state.auth_state);
      // A failed refresh is remembered by the account state; the status still answers.
      (void)refresh_session(auth);
      return value_answer(serialize_auth_status(auth_status_snapshot(auth), read_field(auth.login_failure)));
    }
    case CommandId::kAuthLoginStart: {
      // need is called here only for its throw; start_browser_login takes the shared handle
      // itself.
      need(state.auth_state);
      return json_answer(start_browser_login(state.auth_state));
    }
    case CommandId::kAuthRegisterStart:
      // This case touches no application state, so it can answer even before that state exists.
      return json_answer(start_registration());
    case CommandId::kAuthLogout: {
      auto status = logout_session(need(state.auth_state));
      if (!status) return error_answer(status.error());
      return value_answer(serialize_auth_status(*status));
    }
    case CommandId::kAgentPairingStart: {
      AgentState& agent = need(state.agent_state);
      auto ticket = start_pairing(agent, unix_now());
      if (!ticket) return error_answer(ticket.error());
      return value_answer(serialize_pairing_ticket(*ticket));
    }
    case CommandId::kAgentConnectQuillo: {
      AgentState& agent = need(state.agent_state);
      // Pairing starts the same way as in the case above; this case then also launches the
      // external app with the ticket's deep link.
      auto ticket = start_pairing(agent, unix_now());
      if (!ticket) return error_answer(ticket.error());
      // The pairing and its request file stay when the launch fails.
      if (auto launched = launch_agent_app(ticket->deep_link); !launched) return error_answer(launched.error());
      return value_answer(serialize_pairing_ticket(*ticket));
    }
    case CommandId::kAgentPendingApprovals: {
      auto items = list_pending_approvals(need(state.agent_state));
      if (!items) return error_answer(items.error());
      return value_answer(to_json_text(json{{"items", json(std::move(*items))}}));
    }
    case CommandId::kAgentDecidePlan: {
      YELT_TRY(auto decide, read_decide_plan_args(args));
      // The decision text is passed on as read; no check of its value happens here.
      return json_answer(decide_plan(need(state.agent_state), decide.plan_id, decide.decision, unix_now()));
    }
    // No default: the compiler names a command that is missing here.
#define YELT_MAIN_THREAD_COMMAND(id, name) YELT_COMMAND_CASE(id)
#include "shell/desktop_commands.def"
      // The main-thread commands, whose case labels the included table expands, reach this break
      // and get the error answer below.
      break;
  }
  return error_answer(std::string(command_name(id)) + " is no background command");
}

CommandAnswer background_fallback(CommandId id, const std::string& failure) {
  const std::string prefix(background_failure_prefix(id));
  // The commands that answer a value even when their work failed.
  if (id == CommandId::kRunConversion) {
    RunConversionResult r;
    r.job_id = "local";
    r.success = false;
    r.stderr_text = prefix + failure;
    return value_answer(serialize_run_conversion_result(r));
  }
  // The engine is reported unavailable, with the failure text as its output.
  if (id == CommandId::kEngineManifest) return value_answer(serialize_engine_availability({false, failure}));
  if (id == CommandId::kAuthStatus) {
    // The failure is logged, and a default-constructed status is answered instead of an error.
    log_line(kAuthStatusUnavailable + failure);
    return value_answer(serialize_auth_status(AuthStatus{}));
  }
  // Every other command answers an error that starts with its failure prefix.
  return error_answer(prefix + failure);
}

void start_background_command(CommandId id, json args, const CommandHost& host, CommandCallback done,
                              BlockingPool& pool) {
  // Copies of the handles live until the work has ended.
  AppState state = host.state ? *host.state : AppState{};
  std::shared_ptr<FileDialogs> dialogs = host.dialogs;
  pool.submit(
      std::string(command_name(id)),
      [id, args = std::move(args), state = std::move(state), dialogs = std::move(dialogs)] {
        return run_background_body(id, args, state, dialogs);
      },
      [id](const std::string& failure) { return background_fallback(id, failure); }, std::move(done));
}

}  // namespace yelt
