/*
 * Writes a job row's attempt state: running with the attempt counted, the engine's progress, and
 * the failed or ready outcome. The running and progress writes go through write_with_job_event.
 * The outcome writes only update the row and report whether a row matched, and they leave a row in
 * "cancelling" untouched. Attempt folders are named from the attempt number, which is one past the
 * row's attempts count.
 */
#include "jobs/store/attempt_rows.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "common/clock.h"
#include "jobs/store/job_record.h"
#include "jobs/store/job_rows.h"

namespace yelt {

int64_t next_attempt_number(Database& db, const std::string& job_id) {
  // A failure to prepare, to step, or to find the row falls back to 1.
  int64_t attempt_number = 1;
  if (auto stmt = db.prepare("SELECT attempts FROM jobs WHERE job_id=?1")) {
    stmt->bind(1, job_id);
    if (auto row = stmt->step(); row && *row) {
      if (auto v = stmt->int64(0)) attempt_number = *v + 1;
    }
  }
  return attempt_number;
}

namespace {
constexpr std::string_view kAttemptPrefix = "attempt-";
}  // namespace

std::string attempt_folder_name(int64_t number) { return std::string(kAttemptPrefix) + std::to_string(number); }

bool is_attempt_folder_name(const std::string& name) {
  // Requires at least one digit after the prefix and nothing else: "attempt-3" passes, while
  // "attempt-" and "attempt-3a" do not.
  return name.size() > kAttemptPrefix.size() && name.rfind(kAttemptPrefix, 0) == 0 &&
         name.find_first_not_of("0123456789", kAttemptPrefix.size()) == std::string::npos;
}

void mark_job_running(Database& db, const std::string& job_id) {
  write_with_job_event(db, job_id, [&] {
    if (auto stmt = db.prepare(
            "UPDATE jobs SET status=?2,progress=0,started_at=?3,attempts=attempts+1 WHERE job_id=?1")) {
      // The count rises here at each start, so the number next_attempt_number gave before this
      // update equals the count after it.
      stmt->bind(1, job_id).bind(2, job_status::kRunning).bind(3, unix_now());
      (void)stmt->run();
    }
  });
}

void record_job_progress(Database& db, const std::string& job_id, double percent, const std::string& message) {
  if (auto stmt = db.prepare("SELECT progress,message FROM jobs WHERE job_id=?1")) {
    stmt->bind(1, job_id);
    auto row = stmt->step();
    if (row && *row) {
      auto progress = stmt->real(0);
      auto old_message = stmt->text(1);
      // An unchanged percent (within epsilon) and message skip the write and its event. For
      // example, 42.0 with "tiling" a second time writes nothing. A failed read falls through to
      // the write.
      if (progress && old_message && std::fabs(*progress - percent) < std::numeric_limits<double>::epsilon() &&
          *old_message == message) {
        return;
      }
    }
  }
  write_with_job_event(db, job_id, [&] {
    if (auto stmt = db.prepare("UPDATE jobs SET progress=?2,message=?3 WHERE job_id=?1")) {
      stmt->bind(1, job_id).bind(2, percent).bind(3, message);
      (void)stmt->run();
    }
  });
}

Result<bool> write_failed_outcome(Database& db, const std::string& job_id, const std::string& message,
                                  const std::string& stdout_text, const std::string& stderr_text) {
  auto stmt = db.prepare(
      "UPDATE jobs SET status=?6,progress=0,message=?2,stdout=?3,stderr=?4,finished_at=?5 "
      "WHERE job_id=?1 AND status<>?7");
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind(1, job_id).bind(2, message).bind(3, stdout_text).bind(4, stderr_text).bind(5, unix_now());
  // A row a cancel has just moved to "cancelling" matches nothing, so changes() is 0 and the
  // answer is false.
  stmt->bind(6, job_status::kFailed).bind(7, job_status::kCancelling);
  YELT_TRY_STATUS(stmt->run());
  return db.changes() > 0;
}

Result<bool> write_ready_outcome(Database& db, const std::string& job_id, const std::string& output,
                                 const std::string& summary, const std::string& stderr_text) {
  auto stmt = db.prepare(
      "UPDATE jobs SET output=?2,status=?6,progress=100,message='conversion complete; artifact ready for preview "
      "or export',stdout=?3,stderr=?4,finished_at=?5 WHERE job_id=?1 AND status<>?7");
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind(1, job_id).bind(2, output).bind(3, summary).bind(4, stderr_text).bind(5, unix_now());
  stmt->bind(6, job_status::kReady).bind(7, job_status::kCancelling);
  YELT_TRY_STATUS(stmt->run());
  return db.changes() > 0;
}

void mark_job_failed(JobStore& store, const std::string& job_id, const std::string& message) {
  // Uses the store's own connection under its lock, and a poisoned lock writes nothing.
  auto g = store.db.lock();
  if (!g) return;
  update_job(**g, job_id, job_status::kFailed, 0, message, "", message);
}

}  // namespace yelt
