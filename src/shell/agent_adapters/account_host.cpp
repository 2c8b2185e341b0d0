/*
 * Answers the agent's account and artifact queries for the desktop shell from the shared auth
 * state and job store. Checking and exporting an artifact both load the job through
 * load_exportable_job first. An export also requires the signed-in account to equal the caller's
 * subject. The latest-export query locks the jobs database, reads one event for the job and
 * subject, and turns empty or absent fields into JSON null.
 */
#include "shell/agent_adapters/account_host.h"

#include <sys/stat.h>

#include <cerrno>

#include "agent_api/methods/session_methods/agent_views.h"
#include "auth/sign_in_check.h"
#include "common/errno_text.h"
#include "jobs/artifacts/output_validation.h"
#include "jobs/exports/export_artifact.h"
#include "jobs/exports/export_events.h"
#include "jobs/store/job_rows.h"
#include "shell/command_records.h"

namespace yelt {

Result<json> DesktopAccountHost::host_auth_status() { return auth_status_to_value(auth_status_snapshot(*auth_state_)); }

Result<json> DesktopAccountHost::host_check_artifact(const std::string& job_id) {
  YELT_TRY(const auto job, load_exportable_job(*job_store_, job_id));
  // An output that exists but fails validation for the job's target format is reported the same as
  // a missing one.
  if (!output_is_valid(job.output, job.dst_format)) {
    return fail("ARTIFACT_NOT_READY: 私有转换产物不存在或未通过校验");
  }
  struct stat st {};
  // stat only supplies is_directory; if it fails after validation, the reply carries the system's
  // reason.
  if (::stat(job.output.c_str(), &st) != 0) return fail("ARTIFACT_NOT_READY: 读取产物失败: " + errno_text(errno));
  return json{{"job_id", job.job_id},
              {"status", job.status},
              {"to", job.dst_format},
              {"input_name", file_name_json(job.input)},
              {"artifact_name", file_name_json(job.output)},
              {"is_directory", S_ISDIR(st.st_mode)},
              {"previewable", true},
              {"exportable", true}};
}

Result<json> DesktopAccountHost::host_export_artifact(const std::string& subject_id, const std::string& job_id,
                                                      const std::string& destination, const PinnedFolder& root,
                                                      bool overwrite) {
  YELT_TRY(const std::string signed_in, require_login(*auth_state_));
  // The agent was told about one account; another one's export is never made for it.
  if (signed_in != subject_id) return fail(kSignInChanged);
  YELT_TRY(const auto job, load_exportable_job(*job_store_, job_id));
  // The export is recorded under subject_id, which by this point equals the signed-in account.
  YELT_TRY(const auto export_id, export_job_result(*job_store_, job, subject_id, destination, overwrite, root));
  return json{{"export_id", export_id}, {"job_id", job_id}, {"status", "exported"}, {"success", true}};
}

Result<json> DesktopAccountHost::host_latest_export(const std::string& subject_id, const std::string& job_id) {
  auto db = lock_jobs_db(*job_store_);
  // A failure to lock the database is passed on with its own error.
  if (!db) return std::move(db).take_error();
  auto latest = latest_export_event(**db, job_id, subject_id);
  // latest holds an optional event: an error fails the call, and an empty optional means nothing
  // was exported for this job and subject.
  if (!latest) return fail("read export event: " + latest.error());
  if (!*latest) return json{{"job_id", job_id}, {"status", "not_exported"}};
  const auto& event = *latest;
  return json{{"job_id", job_id},
              {"export_id", event->export_id},
              {"status", event->status},
              {"error_code", event->error_code.empty() ? json(nullptr) : json(event->error_code)},
              {"created_at", event->created_at},
              {"finished_at", event->finished_at ? json(*event->finished_at) : json(nullptr)},
              {"destination_name", file_name_json(event->destination)}};
}

}  // namespace yelt
