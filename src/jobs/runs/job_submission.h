// Starting, stopping and restarting jobs, and waiting for one to end.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "jobs/store/job_record.h"
#include "jobs/store/job_store.h"
#include "jobs/store/request_records.h"

namespace yelt {

struct RunConversionResult {
  std::string job_id;
  bool success = false;
  std::string stdout_text;
  std::string stderr_text;
};

// Stores the request as a new "queued" job and starts its thread; answers the
// record read before the thread started.
Result<JobRecord> submit_job(JobStore& store, const ConversionRequest& request);

// True when the job was moved to "cancelling".
Result<bool> request_cancel(JobStore& store, const std::string& job_id);

// Starts a failed, cancelled or interrupted job again from its stored request;
// any other job is answered unchanged. None when no job has the id.
Result<std::optional<JobRecord>> requeue_job(JobStore& store, const std::string& job_id);

// Tests: called by request_cancel after it set the flag it found, before it
// writes the row.
void set_cancel_hook_for_testing(std::function<void(const std::string& job_id)> hook);

// Submits and blocks until the job ends; never an error.
RunConversionResult run_conversion_body(JobStore& store, const ConversionRequest& request);

}  // namespace yelt
