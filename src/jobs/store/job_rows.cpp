/*
 * Reads and writes job rows, either on a bare connection the caller holds or on the store's
 * desktop connection taken through its poisonable lock. Each update path appends a job_events row
 * carrying the job's record, re-read after the change on the same connection. Job loads made
 * through the store overlay the message of a running or cancelling job with its entry in
 * running_engines' outcome waits, without changing the row.
 */
#include "jobs/store/job_rows.h"

#include <algorithm>

#include "common/clock.h"

namespace yelt {

Result<JobsDbGuard> lock_jobs_db(JobStore& store) {
  auto guard = store.db.lock();
  // A poisoned lock becomes the kJobsLockPoisoned error instead of a guard.
  if (!guard) return fail(kJobsLockPoisoned);
  return std::move(*guard);
}

Result<std::optional<JobRecord>> load_job_on(Database& db, const std::string& job_id) {
  auto stmt = db.prepare(std::string(kJobRecordSelect) + " WHERE job_id=?1");
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind(1, job_id);
  auto row = stmt->step();
  if (!row) return std::move(row).take_error();
  // No matching row gives an empty optional, not an error.
  if (!*row) return std::optional<JobRecord>();
  auto record = read_job_record(*stmt);
  if (!record) return std::move(record).take_error();
  return std::optional<JobRecord>(std::move(*record));
}

namespace {

// A running job whose outcome waits says what it waits for.
void show_outcome_wait(JobStore& store, JobRecord& record) {
  if (record.status != job_status::kRunning && record.status != job_status::kCancelling) return;
  auto waits = store.running_engines->outcome_waits.lock();
  // If the waits map cannot be locked, the record keeps its stored message.
  if (!waits) return;
  if (const auto it = (*waits)->find(record.job_id); it != (*waits)->end()) record.message = it->second;
}

}  // namespace

Result<std::optional<JobRecord>> load_job(JobStore& store, const std::string& job_id) {
  auto guard = lock_jobs_db(store);
  if (!guard) return std::move(guard).take_error();
  auto record = load_job_on(**guard, job_id);
  if (record && *record) show_outcome_wait(store, **record);
  return record;
}

Result<std::vector<JobRecord>> load_recent_jobs(JobStore& store, int64_t limit) {
  // A limit of 0 becomes 1 and a limit of 500 becomes 200.
  limit = std::clamp<int64_t>(limit, 1, 200);
  auto guard = lock_jobs_db(store);
  if (!guard) return std::move(guard).take_error();
  auto stmt = (**guard).prepare(std::string(kJobRecordSelect) + " ORDER BY created_at DESC LIMIT ?1");
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind(1, limit);
  std::vector<JobRecord> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    auto record = read_job_record(*stmt);
    if (!record) return std::move(record).take_error();
    show_outcome_wait(store, *record);
    out.push_back(std::move(*record));
  }
  return out;
}

Status write_job_update(Database& db, const std::string& job_id, const std::string& status, double progress,
                        const std::string& message, const std::string& stdout_text, const std::string& stderr_text) {
  // Both statuses are set inside the lambda, which always returns success. The transaction
  // therefore goes on to the event and commits even after a failed update, and the two step
  // failures reach the caller through these variables.
  Status updated, published;
  // The row and its event in one commit.
  Status committed = in_transaction(db, [&]() -> Status {
    if (auto stmt = db.prepare(
            "UPDATE jobs SET status=?2,progress=?3,message=?4,stdout=?5,stderr=?6,finished_at=?7 WHERE job_id=?1")) {
      stmt->bind(1, job_id).bind(2, status).bind(3, progress).bind(4, message).bind(5, stdout_text);
      stmt->bind(6, stderr_text).bind(7, unix_now());
      updated = stmt->run();
    } else {
      updated = fail(stmt.error());
    }
    // The event goes out even when the row stayed, as it always has.
    published = publish_job_event(db, job_id);
    return {};
  });
  if (!committed) return committed;
  // The failures are answered in order: commit first, then the update, then the event.
  return updated ? published : updated;
}

void update_job(Database& db, const std::string& job_id, const std::string& status, double progress,
                const std::string& message, const std::string& stdout_text, const std::string& stderr_text) {
  (void)write_job_update(db, job_id, status, progress, message, stdout_text, stderr_text);
}

void write_with_job_event(Database& db, const std::string& job_id, const std::function<void()>& write) {
  (void)in_transaction(db, [&]() -> Status {
    // write returns nothing, so a failure inside it cannot stop the event or the commit.
    write();
    (void)publish_job_event(db, job_id);
    return {};
  });
}

Status publish_job_event(Database& db, const std::string& job_id) {
  // The record is read on the same connection, so inside a transaction the payload already shows
  // the uncommitted change.
  auto record = load_job_on(db, job_id);
  if (!record) return std::move(record).take_error();
  // A job with no row gets no event, and the call still succeeds.
  if (!*record) return {};
  const std::string payload = serialize_job_record(**record);
  auto stmt = db.prepare("INSERT INTO job_events(topic,job_id,payload_json,created_at) VALUES (?1,?2,?3,?4)");
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind(1, kJobEventTopic).bind(2, job_id).bind(3, payload).bind(4, unix_now());
  return stmt->run();
}

void publish_job_event_locked(JobStore& store, const std::string& job_id) {
  auto guard = store.db.lock();
  // On a poisoned lock, nothing is published and no error is reported.
  if (!guard) return;
  (void)publish_job_event(**guard, job_id);
}

}  // namespace yelt
