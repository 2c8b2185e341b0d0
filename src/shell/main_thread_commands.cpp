/*
 * Answers each main-thread command at once. It reads the named arguments through CommandArgs,
 * checks that the part of AppState the command needs exists, calls the job store, account or agent
 * body, and wraps the outcome as a CommandAnswer of JSON text or an error. An argument error
 * returns through YELT_TRY before the state check, so it is reported even while the state is not
 * ready. The background commands share one case group that falls through to an error answer.
 */
#include "shell/main_thread_commands.h"

#include "agent_api/methods/access/pairing.h"
#include "agent_api/methods/access/path_scopes.h"
#include "auth/auth_state.h"
#include "auth/login_config.h"
#include "jobs/exports/export_artifact.h"
#include "jobs/store/job_rows.h"
#include "jobs/runs/job_submission.h"
#include "shell/command_answers.h"
#include "shell/command_args.h"
#include "shell/command_records.h"

namespace yelt {
namespace {

// A failed load becomes an error answer; a job that does not exist is not an error and is answered
// as JSON null by serialize_optional_job.
CommandAnswer job_answer(const Result<std::optional<JobRecord>>& job) {
  if (!job) return error_answer(job.error());
  return value_answer(serialize_optional_job(*job));
}

}  // namespace

CommandAnswer run_main_thread_command(CommandId id, const json& args, const AppState& state) {
  const CommandArgs a(args, command_name(id));
  // These pointers can be null while the state is unfilled, so each case checks only the one it
  // uses and answers kStateNotReady.
  JobStore* store = state.job_store.get();
  AuthState* auth = state.auth_state.get();
  switch (id) {
    case CommandId::kGetJob: {
      YELT_TRY(auto job_id, a.text("jobId"));
      if (!store) return error_answer(kStateNotReady);
      return job_answer(load_job(*store, job_id));
    }
    case CommandId::kListJobs: {
      // The limit is 50 when the argument is absent.
      YELT_TRY(auto limit, a.optional_integer("limit", 50));
      if (!store) return error_answer(kStateNotReady);
      auto jobs = load_recent_jobs(*store, limit);
      if (!jobs) return error_answer(jobs.error());
      return value_answer(serialize_job_list(*jobs));
    }
    case CommandId::kRetryJob: {
      YELT_TRY(auto job_id, a.text("jobId"));
      if (!store) return error_answer(kStateNotReady);
      return job_answer(requeue_job(*store, job_id));
    }
    case CommandId::kCancelJob: {
      YELT_TRY(auto job_id, a.text("jobId"));
      if (!store) return error_answer(kStateNotReady);
      auto moved = request_cancel(*store, job_id);
      if (!moved) return error_answer(moved.error());
      // The boolean from request_cancel is answered as the JSON literal true or false.
      return value_answer(*moved ? "true" : "false");
    }
    case CommandId::kSubmitConversion: {
      YELT_TRY(auto request, a.conversion_request("request"));
      if (!store) return error_answer(kStateNotReady);
      auto job = submit_job(*store, request);
      if (!job) return error_answer(job.error());
      return value_answer(serialize_job_record(*job));
    }
    case CommandId::kRevealExportedOutput: {
      YELT_TRY(auto job_id, a.text("jobId"));
      if (!store) return error_answer(kStateNotReady);
      auto shown = reveal_exported_output_body(job_id, *store);
      if (!shown) return error_answer(shown.error());
      // Success carries no data, so the answer is JSON null.
      return value_answer("null");
    }
    // Takes no arguments and needs only the account state.
    case CommandId::kAuthConfig:
      if (!auth) return error_answer(kStateNotReady);
      return value_answer(to_json_text(auth_config(*auth)));
    case CommandId::kAuthDevLogin: {
      YELT_TRY(auto subject_id, a.text("subjectId"));
      if (!auth) return error_answer(kStateNotReady);
      auto status = auth_dev_login(subject_id, *auth);
      if (!status) return error_answer(status.error());
      return value_answer(serialize_auth_status(*status));
    }
    case CommandId::kAgentScopeOpen:
    case CommandId::kAgentOutputScopeOpen: {
      YELT_TRY(auto path, a.text("path"));
      if (!state.agent_state) return error_answer(kStateNotReady);
      // The two commands share this body and differ only in which scope is granted.
      auto grant = id == CommandId::kAgentScopeOpen ? grant_input_scope(path, *state.agent_state)
                                                    : grant_output_scope(path, *state.agent_state);
      if (!grant) return error_answer(grant.error());
      return value_answer(serialize_scope_grant(*grant));
    }
    case CommandId::kAgentConnectionInfo:
      // Uses no AppState, so it answers even before any state exists.
      return value_answer(to_json_text(describe_agent_connection()));
    // No default: the compiler names a command that is missing here.
#define YELT_BACKGROUND_COMMAND(id, name, failure_prefix) YELT_COMMAND_CASE(id)
#include "shell/desktop_commands.def"
      // The background commands expand to case labels that stop here; only those reach the error
      // below.
      break;
  }
  return error_answer(std::string(command_name(id)) + " is no main-thread command");
}

}  // namespace yelt
