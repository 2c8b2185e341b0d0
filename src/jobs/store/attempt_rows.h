// The job-row writes of a job attempt: its number, its start, its progress
// and its outcome.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "common/sqlite_db.h"
#include "jobs/store/job_store.h"

namespace yelt {

// The number the job's next attempt gets: one more than it has had.
int64_t next_attempt_number(Database& db, const std::string& job_id);

// The folder of attempt `number` in the job's folder ("attempt-" and the
// number), and whether a name is one of those.
std::string attempt_folder_name(int64_t number);
bool is_attempt_folder_name(const std::string& name);

// Sets the row "running" at 0 % and counts the attempt, then writes the job event.
void mark_job_running(Database& db, const std::string& job_id);

// Writes the engine's newest percent and message when they differ from the
// row's, then writes the job event.
void record_job_progress(Database& db, const std::string& job_id, double percent, const std::string& message);

// Outcome writes: a cancel may move the row to "cancelling" until the outcome
// is written, so these leave such a row alone and answer false. Neither
// writes the job event.
Result<bool> write_failed_outcome(Database& db, const std::string& job_id, const std::string& message,
                                  const std::string& stdout_text, const std::string& stderr_text);
Result<bool> write_ready_outcome(Database& db, const std::string& job_id, const std::string& output,
                                 const std::string& summary, const std::string& stderr_text);

// The failure write when a job thread cannot be started (desktop connection).
void mark_job_failed(JobStore& store, const std::string& job_id, const std::string& message);

}  // namespace yelt
