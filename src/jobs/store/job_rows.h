// The store operations every part of the job store uses: read jobs, update a
// job from its thread, and write job events.
#pragma once

#include <functional>

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/sqlite_db.h"
#include "jobs/store/job_record.h"
#include "jobs/store/job_store.h"

namespace yelt {

inline constexpr const char* kJobEventTopic = "converter.job.event";

// The desktop connection under the store's lock, or "jobs database lock poisoned".
using JobsDbGuard = PoisonLock<Database>::Guard;
Result<JobsDbGuard> lock_jobs_db(JobStore& store);

Result<std::optional<JobRecord>> load_job(JobStore& store, const std::string& job_id);
// Newest first; the limit is clamped to 1..200.
Result<std::vector<JobRecord>> load_recent_jobs(JobStore& store, int64_t limit);

// The message of a job whose outcome waits for disk space (while its row
// still says it runs).
inline constexpr const char* kWaitingForDiskSpace = "等待磁盘空间：磁盘已满，腾出空间后即写入任务结果";

// Bare-connection forms; the caller owns the connection.
Result<std::optional<JobRecord>> load_job_on(Database& db, const std::string& job_id);

// Sets status, progress, message, stdout, stderr and finished_at, then writes
// the job event; the first failure is answered.
Status write_job_update(Database& db, const std::string& job_id, const std::string& status, double progress,
                        const std::string& message, const std::string& stdout_text, const std::string& stderr_text);

// The same with failures of either step ignored.
void update_job(Database& db, const std::string& job_id, const std::string& status, double progress,
                const std::string& message, const std::string& stdout_text, const std::string& stderr_text);

// Writes the job's current record as a job event; no row, no event.
Status publish_job_event(Database& db, const std::string& job_id);

// Runs `write` and then writes the job event, both in one transaction: one
// commit instead of two, and no reader sees the row without its event.
// Failures are ignored, as the separate writes' were.
void write_with_job_event(Database& db, const std::string& job_id, const std::function<void()>& write);

// Same on the desktop connection; a poisoned lock writes nothing.
void publish_job_event_locked(JobStore& store, const std::string& job_id);

}  // namespace yelt
