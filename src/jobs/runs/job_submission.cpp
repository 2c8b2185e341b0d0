#include "jobs/runs/job_submission.h"

#include <chrono>
#include <thread>

#include "common/clock.h"
#include "common/test_hook.h"
#include "jobs/store/job_ids.h"
#include "jobs/store/job_rows.h"
#include "jobs/runs/job_thread.h"

namespace yelt {
namespace {

constexpr std::chrono::milliseconds kPollInterval{100};
// A job that stays queued this long never got its thread.
constexpr std::chrono::seconds kQueuedLimit{120};
constexpr std::chrono::seconds kTotalLimit{86400};

TestHook<const std::string&> g_cancel_hook;

}  // namespace

Result<JobRecord> submit_job(JobStore& store, const ConversionRequest& request) {
  if (!request.params.is_object()) return fail("conversion params must be a JSON object");
  const std::string job_id = make_job_id();
  const std::string request_text = write_stored_conversion_request(request);
  std::optional<JobRecord> record;
  {
    auto g = lock_jobs_db(store);
    if (!g) return std::move(g).take_error();
    Database& db = **g;
    // The row and its first event in one commit, under one hold of the lock.
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail("insert job: " + transaction.error());
    auto stmt = db.prepare(
        "INSERT INTO jobs(job_id,input,output,dst_format,src_format,overwrite,request_json,status,created_at) "
        "VALUES (?1,?2,'',?3,?4,?5,?6,?8,?7)");
    if (!stmt) return fail("insert job: " + stmt.error());
    stmt->bind(1, job_id).bind(2, request.input).bind(3, request.to).bind(4, request.format);
    stmt->bind(5, request.overwrite).bind(6, request_text).bind(7, unix_now()).bind(8, job_status::kQueued);
    if (auto ran = stmt->run(); !ran) return fail("insert job: " + ran.error());
    auto loaded = load_job_on(db, job_id);
    // A row that cannot be read back stays "queued", with no event and no thread.
    if (!loaded || !*loaded) {
      if (auto committed = transaction->commit(); !committed) return fail("insert job: " + committed.error());
      if (!loaded) return std::move(loaded).take_error();
      return fail("inserted job not found");
    }
    record = std::move(*loaded);
    (void)publish_job_event(db, job_id);
    if (auto committed = transaction->commit(); !committed) return fail("insert job: " + committed.error());
  }
  start_job_worker(store, job_id, request);
  return std::move(*record);
}

Result<bool> request_cancel(JobStore& store, const std::string& job_id) {
  CancelFlag flag;
  {
    auto g = store.cancel_registry->entries.lock();
    if (!g) return fail(kCancelLockPoisoned);
    auto it = (*g)->find(job_id);
    if (it != (*g)->end()) flag = it->second;
  }
  if (!flag) return false;
  flag->store(true);
  g_cancel_hook.run(job_id);
  int64_t changed = 0;
  {
    auto g = lock_jobs_db(store);
    if (!g) return std::move(g).take_error();
    auto stmt = (**g).prepare(
        "UPDATE jobs SET status=?2,message='cancellation requested' WHERE job_id=?1 AND status IN (?3,?4)");
    if (!stmt) return std::move(stmt).take_error();
    stmt->bind(1, job_id).bind(2, job_status::kCancelling).bind(3, job_status::kQueued).bind(4, job_status::kRunning);
    YELT_TRY_STATUS(stmt->run());
    changed = (**g).changes();
  }
  if (changed == 0) return false;
  // The flag found may be that of an attempt that has ended since, while a
  // retry started the attempt whose row was just moved: a retry registers its
  // flag together with its own write of the row, so the flag registered now
  // is the one of the attempt that must stop.
  {
    auto g = store.cancel_registry->entries.lock();
    if (!g) return fail(kCancelLockPoisoned);
    auto it = (*g)->find(job_id);
    if (it != (*g)->end()) it->second->store(true);
  }
  publish_job_event_locked(store, job_id);
  return true;
}

Result<std::optional<JobRecord>> requeue_job(JobStore& store, const std::string& job_id) {
  auto current = load_job(store, job_id);
  if (!current) return std::move(current).take_error();
  if (!*current) return std::optional<JobRecord>();
  const std::string& status = (*current)->status;
  if (status != job_status::kFailed && status != job_status::kCancelled && status != job_status::kInterrupted) {
    return std::move(*current);
  }

  ConversionRequest request;
  CancelFlag flag;
  {
    auto g = lock_jobs_db(store);
    if (!g) return std::move(g).take_error();
    Database& db = **g;
    std::string text;
    {
      auto stmt = db.prepare("SELECT request_json FROM jobs WHERE job_id=?1");
      if (!stmt) return fail("load retry request: " + stmt.error());
      stmt->bind(1, job_id);
      auto row = stmt->step();
      if (!row) return fail("load retry request: " + row.error());
      if (!*row) return fail("load retry request: query returned no rows");
      auto value = stmt->text(0);
      if (!value) return fail("load retry request: " + value.error());
      text = std::move(*value);
    }
    auto decoded = read_stored_conversion_request(text);
    if (!decoded) return fail("decode retry request: " + decoded.error());
    request = std::move(*decoded);
    // Only a job that is still stopped is requeued: two retries at once must
    // never start two engines on one job.
    auto stmt = db.prepare(
        "UPDATE jobs SET status=?2,progress=0,message='queued for retry',stdout='',stderr='',finished_at=NULL "
        "WHERE job_id=?1 AND status IN (?3,?4,?5)");
    if (!stmt) return std::move(stmt).take_error();
    stmt->bind(1, job_id).bind(2, job_status::kQueued).bind(3, job_status::kFailed).bind(4, job_status::kCancelled);
    stmt->bind(5, job_status::kInterrupted);
    YELT_TRY_STATUS(stmt->run());
    // Registered before the row lock goes, so no cancel can move this row
    // while an older attempt's flag is still the registered one. (The cancel
    // registry's lock is only ever taken last.)
    if (db.changes() > 0) flag = register_cancel_flag(*store.cancel_registry, job_id);
  }
  if (flag) {
    publish_job_event_locked(store, job_id);
    start_registered_job_worker(store, job_id, std::move(request), std::move(flag));
  }
  return load_job(store, job_id);
}

void set_cancel_hook_for_testing(std::function<void(const std::string& job_id)> hook) {
  g_cancel_hook.set(std::move(hook));
}

RunConversionResult run_conversion_body(JobStore& store, const ConversionRequest& request) {
  auto submitted = submit_job(store, request);
  if (!submitted) return RunConversionResult{"local", false, "", submitted.error()};
  const std::string job_id = submitted->job_id;

  using Clock = std::chrono::steady_clock;
  const auto total_start = Clock::now();
  auto queued_start = Clock::now();
  for (;;) {
    auto record = load_job(store, job_id);
    if (!record) return RunConversionResult{job_id, false, "", record.error()};
    if (!*record) return RunConversionResult{job_id, false, "", "queued job disappeared before completion"};
    const JobRecord& job = **record;
    if (is_terminal_status(job.status)) {
      return RunConversionResult{job_id, is_ready_status(job.status), job.stdout_text, job.stderr_text};
    }
    const auto now = Clock::now();
    if (job.status == job_status::kQueued) {
      if (now - queued_start > kQueuedLimit) {
        return RunConversionResult{job_id, false, "", "conversion worker did not start; the job was left queued"};
      }
    } else {
      queued_start = now;
    }
    if (now - total_start > kTotalLimit) {
      return RunConversionResult{job_id, false, "", "conversion exceeded the blocking wait ceiling"};
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace yelt
