// Exports of finished jobs for the signed-in user: one artifact to a chosen
// path, several into one folder, and showing the newest exported copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "jobs/store/job_store.h"
#include "jobs/store/request_records.h"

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

Result<ExportResult> export_artifact_body(const ExportRequest& request, JobStore& store, AuthState& auth);
Result<BatchExportResult> export_batch_body(const BatchExportRequest& request, JobStore& store, AuthState& auth);
Status reveal_exported_output_body(const std::string& job_id, JobStore& store);

}  // namespace yelt
