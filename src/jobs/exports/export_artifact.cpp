/*
 * Runs exports of finished jobs. Each entry point checks sign-in and the job, copies through
 * copy_artifact into export_artifact_files, and then logs the outcome with record_export_event
 * under the jobs-database lock. The copy runs before that lock is taken, so the lock covers only
 * the log write. Batch exports first check every job, place each job under a name from
 * batch_export_names in one created folder, and carry on past failed copies.
 */
#include "jobs/exports/export_artifact.h"

#include <filesystem>
#include <system_error>

#include "auth/sign_in_check.h"
#include "jobs/exports/export_events.h"
#include "jobs/exports/export_files.h"
#include "jobs/store/job_ids.h"
#include "jobs/store/job_rows.h"
#include "jobs/exports/output_naming.h"
#include "jobs/path_ops.h"
#include "common/white_space.h"
#include "platform/file_manager.h"
#include "platform/private_dir.h"

namespace yelt {
namespace fs = std::filesystem;

namespace {

// Fences off the program's private folders, found from the workspace root's parent, and the job's
// input, so that any target overlapping them is refused; the journal keeps the export plan in the
// store's database.
Status copy_artifact(const JobRecord& job, const std::string& target, bool overwrite, JobStore& store,
                     const std::optional<PinnedFolder>& root) {
  std::vector<fs::path> fenced;
  for (const auto& folder : program_private_folders(store.workspace_root.parent_path().string())) {
    fenced.emplace_back(folder);
  }
  fenced.emplace_back(job.input);
  DatabaseExportJournal journal(store.db);
  return export_artifact_files(job.output, target, job.dst_format, overwrite, fenced, root, &journal);
}

}  // namespace

Result<JobRecord> load_exportable_job(JobStore& store, const std::string& job_id) {
  auto loaded = load_job(store, job_id);
  if (!loaded) return std::move(loaded).take_error();
  // A load failure passes through; no such job, or a status that is not ready, refuses with
  // ARTIFACT_NOT_READY.
  if (!*loaded) return fail("ARTIFACT_NOT_READY: 任务不存在");
  if (!is_ready_status((*loaded)->status)) return fail("ARTIFACT_NOT_READY: 任务尚未生成可导出产物");
  return std::move(**loaded);
}

Result<std::string> export_job_result(JobStore& store, const JobRecord& job, const std::string& subject_id,
                                      const std::string& target, bool overwrite,
                                      const std::optional<PinnedFolder>& root) {
  // The id exists before the copy, so a failed attempt is still logged under its own id.
  const std::string export_id = export_id_from_job_id(make_job_id());
  const Status copied = copy_artifact(job, target, overwrite, store, root);

  auto guard = lock_jobs_db(store);
  if (!guard) return std::move(guard).take_error();
  // A failed copy is logged with its leading upper-case code, or EXPORT_FAILED for free text; a
  // failing log write is ignored so the caller sees the copy's error.
  if (!copied) {
    (void)record_export_event(**guard, export_id, job.job_id, subject_id, target, "failed",
                              export_error_code(copied.error()));
    return fail(copied.error());
  }
  if (auto recorded = record_export_event(**guard, export_id, job.job_id, subject_id, target, "exported", "");
      !recorded) {
    return std::move(recorded).take_error();
  }
  return export_id;
}

Result<ExportResult> export_artifact_body(const ExportRequest& request, JobStore& store, AuthState& auth) {
  auto subject = require_login(auth);
  if (!subject) return std::move(subject).take_error();
  // A blank destination is refused before the job is loaded.
  if (is_blank_text(request.destination)) return fail("OUTPUT_PERMISSION_DENIED: 未选择导出位置");
  auto job = load_exportable_job(store, request.job_id);
  if (!job) return std::move(job).take_error();
  const std::string target = absolute_path(request.destination);
  // No root is given, so the target is confined only by the fences in copy_artifact.
  auto export_id = export_job_result(store, *job, *subject, target, request.overwrite);
  if (!export_id) return std::move(export_id).take_error();
  return ExportResult{*export_id, request.job_id, true, target, *subject, kExportedMessage};
}

Result<BatchExportResult> export_batch_body(const BatchExportRequest& request, JobStore& store, AuthState& auth) {
  auto subject = require_login(auth);
  if (!subject) return std::move(subject).take_error();
  if (request.job_ids.empty() || is_blank_text(request.destination)) {
    return fail("OUTPUT_PERMISSION_DENIED: 批量导出缺少任务或目标文件夹");
  }
  const std::string folder = absolute_path(request.destination);
  std::error_code ec;
  // The folder is made before any job is checked, so a batch refused for an unready job can still
  // leave it behind.
  fs::create_directories(folder, ec);
  if (ec) return fail("OUTPUT_PERMISSION_DENIED: 创建导出文件夹失败: " + ec.message());

  std::vector<JobRecord> jobs;
  // All jobs load before any copy: one missing or unready id refuses the whole batch with nothing
  // copied.
  for (const auto& id : request.job_ids) {
    auto loaded = load_job(store, id);
    if (!loaded) return std::move(loaded).take_error();
    if (!*loaded) return fail("ARTIFACT_NOT_READY: 任务不存在: " + id);
    if (!is_ready_status((*loaded)->status)) return fail("ARTIFACT_NOT_READY: 任务尚未生成可导出产物: " + id);
    jobs.push_back(std::move(**loaded));
  }
  // targets[i] is used for jobs[i], so one name per job in the same order is required.
  const std::vector<std::string> targets = batch_export_names(folder, jobs);

  BatchExportResult result;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const JobRecord& job = jobs[i];
    const std::string export_id = export_id_from_job_id(make_job_id());
    const Status copied = copy_artifact(job, targets[i], request.overwrite, store, std::nullopt);
    auto guard = lock_jobs_db(store);
    if (!guard) return std::move(guard).take_error();
    ExportResult entry{export_id, job.job_id, copied.ok(), targets[i], *subject, kExportedMessage};
    if (copied) {
      if (auto recorded = record_export_event(**guard, export_id, job.job_id, *subject, targets[i], "exported", "");
          !recorded) {
        // A failed log write after a good copy aborts the batch and drops the results so far,
        // though the earlier copies stay on disk.
        return std::move(recorded).take_error();
      }
    } else {
      (void)record_export_event(**guard, export_id, job.job_id, *subject, targets[i], "failed",
                                export_error_code(copied.error()));
      entry.message = copied.error();
    }
    result.results.push_back(std::move(entry));
  }
  // E.g. three jobs with one failed copy give exported 2, failed 1 and success false.
  for (const auto& r : result.results) (r.success ? result.exported : result.failed) += 1;
  result.success = result.failed == 0;
  return result;
}

Status reveal_exported_output_body(const std::string& job_id, JobStore& store) {
  std::string destination;
  {
    auto guard = lock_jobs_db(store);
    if (!guard) return std::move(guard).take_error();
    // The newest successful export for any account, not only the caller's.
    auto latest = latest_exported_destination(**guard, job_id);
    if (!latest) return fail("load exported output: " + latest.error());
    if (!*latest) return fail("没有找到已导出的本地产物");
    destination = std::move(**latest);
  }
  std::error_code ec;
  // A copy deleted or moved since is reported, not revealed; an error from exists counts as
  // missing.
  if (!fs::exists(destination, ec)) return fail("output does not exist: " + destination);
  if (auto shown = reveal_in_file_manager(destination); !shown) return fail("reveal output: " + shown.error());
  return {};
}

}  // namespace yelt
