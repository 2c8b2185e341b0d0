// Exports of finished jobs for the signed-in user: one artifact to a chosen
// path, several into one folder, and showing the newest exported copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "jobs/store/job_record.h"
#include "jobs/store/job_store.h"
#include "jobs/store/request_records.h"
#include "platform/confined_files.h"

namespace yelt {

struct AuthState;

struct ExportResult {
  std::string export_id;
  std::string job_id;
  bool success = false;
  std::string destination;
  std::string subject_id;
  std::string message;
};

struct BatchExportResult {
  bool success = false;
  uint64_t exported = 0;
  uint64_t failed = 0;
  std::vector<ExportResult> results;
};

inline constexpr const char* kExportedMessage = "已保存到本地";

// The job when it exists and its result can be exported; else the refusal.
Result<JobRecord> load_exportable_job(JobStore& store, const std::string& job_id);
// Copies the job's result to `target` for the account and logs the export,
// made or failed, in the export log; answers the new export id. With a root
// (an agent's scope) nothing is written outside it.
Result<std::string> export_job_result(JobStore& store, const JobRecord& job, const std::string& subject_id,
                                      const std::string& target, bool overwrite,
                                      const std::optional<PinnedFolder>& root = std::nullopt);

Result<ExportResult> export_artifact_body(const ExportRequest& request, JobStore& store, AuthState& auth);
Result<BatchExportResult> export_batch_body(const BatchExportRequest& request, JobStore& store, AuthState& auth);
Status reveal_exported_output_body(const std::string& job_id, JobStore& store);

}  // namespace yelt
