#include "jobs/runs/attempt_outcome.h"

#include <chrono>
#include <thread>

#include "common/file_read.h"
#include "common/operational_log.h"
#include "common/test_hook.h"
#include "common/utf8.h"
#include "jobs/artifacts/artifact_registry.h"
#include "jobs/artifacts/output_validation.h"
#include "jobs/runs/engine_progress.h"
#include "jobs/store/attempt_rows.h"
#include "jobs/store/job_record.h"
#include "jobs/store/job_rows.h"

namespace yelt {
namespace fs = std::filesystem;

namespace {

TestHook<const std::string&> g_outcome_hook;

constexpr std::chrono::milliseconds kOutcomeRetryPause{500};

// The texts an outcome records, read once the engine has ended.
struct EngineTexts {
  std::string result;
  std::string stderr_text;
};

// Where an outcome is written, and until when.
struct OutcomeWriter {
  Database& db;
  const std::string& job_id;
  RunningEngines& engines;

  // Repeats a failed write (a full disk, a file locked for too long) until it
  // succeeds or the host is ending: a job must never stay "running" with no
  // thread left to end it. At exit the row stays for the next start.
  template <class Write>
  auto until_written(Write write) const -> decltype(write()) {
    bool told = false;
    bool waiting = false;
    for (;;) {
      auto written = write();
      if (written || engines.closing.load()) {
        if (waiting) set_waiting(false);
        return written;
      }
      if (!told) {
        log_line("DIRUVazavodur cannot record the outcome of job " + job_id + ", trying again: " + written.error());
        told = true;
      }
      if (!waiting && written.error().find(kDatabaseFull) != std::string::npos) waiting = set_waiting(true);
      std::this_thread::sleep_for(kOutcomeRetryPause);
    }
  }

  // The job's record says it waits for disk space, or no longer.
  bool set_waiting(bool on) const {
    auto waits = engines.outcome_waits.lock();
    if (!waits) return false;
    if (on) {
      (*waits)->insert_or_assign(job_id, kWaitingForDiskSpace);
    } else {
      (*waits)->erase(job_id);
    }
    return on;
  }
};

// From the outcome on, a cancel may still move the row to "cancelling" (it
// read the attempt as running and answered true): every outcome is written
// only over a row that is not "cancelling", and such a row ends "cancelled".
void end_cancelled(const OutcomeWriter& w, const EngineTexts& texts) {
  (void)w.until_written([&] {
    return write_job_update(w.db, w.job_id, job_status::kCancelled, 0, "cancelled", texts.result, texts.stderr_text);
  });
}

void end_failed(const OutcomeWriter& w, const EngineTexts& texts, const std::string& message,
                const std::string& stderr_shown) {
  // The row and its event in one commit.
  auto written = w.until_written([&]() -> Result<bool> {
    YELT_TRY(auto transaction, Transaction::begin(w.db));
    YELT_TRY(const bool changed, write_failed_outcome(w.db, w.job_id, message, texts.result, stderr_shown));
    if (!changed) return false;  // rolled back
    YELT_TRY_STATUS(publish_job_event(w.db, w.job_id));
    YELT_TRY_STATUS(transaction.commit());
    return true;
  });
  if (written && !*written) end_cancelled(w, texts);
}

// Marks the job ready, registers its artifact and writes the job event in one
// commit, so no reader sees a ready job without its artifact. A failed
// registration fails the job in that commit instead; its output stays on the
// row, as the ready write left it.
void publish_ready_output(const OutcomeWriter& w, const std::string& to, const AttemptFiles& files,
                          const OutputTotals& totals, const EngineTexts& texts) {
  const std::string summary = summarize_engine_result(texts.result, totals.size_bytes, totals.tile_count);
  // Read and digested before the write lock is taken.
  const auto content = measure_artifact(w.job_id, to, files.staged, totals.size_bytes, is_previewable_format(to));
  auto ready = w.until_written([&]() -> Result<bool> {
    YELT_TRY(auto transaction, Transaction::begin(w.db));
    YELT_TRY(const bool changed, write_ready_outcome(w.db, w.job_id, files.staged, summary, texts.stderr_text));
    if (!changed) return false;  // rolled back
    const Status registered =
        content ? in_savepoint(w.db, [&] { return write_artifact_rows(w.db, *content); }) : Status(fail(content.error()));
    if (!registered) {
      YELT_TRY_STATUS(write_failed_outcome(w.db, w.job_id, "cannot register private artifact", texts.result,
                                           registered.error()));
    }
    YELT_TRY_STATUS(publish_job_event(w.db, w.job_id));
    YELT_TRY_STATUS(transaction.commit());
    return true;
  });
  if (ready && !*ready) end_cancelled(w, texts);
}

}  // namespace

std::string read_engine_result_text(const fs::path& path) {
  auto text = read_file_up_to(path, kEngineResultLimit);
  return text && is_valid_utf8(*text) ? std::move(*text) : std::string();
}

std::string read_engine_stderr_text(const fs::path& path) {
  auto tail = read_file_tail(path, kEngineStderrLimit);
  if (!tail) return {};
  std::string& text = tail->bytes;
  if (tail->cut) {
    // The window may start inside a character: its remaining bytes go.
    size_t skip = 0;
    while (skip < 3 && skip < text.size() && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) ++skip;
    text.erase(0, skip);
  }
  return is_valid_utf8(text) ? std::move(text) : std::string();
}

void finish_attempt(Database& db, const std::string& job_id, const std::string& to, const CancelFlag& cancel_flag,
                    RunningEngines& engines, const std::optional<ExitStatus>& exit_status, const AttemptFiles& files) {
  const EngineTexts texts{read_engine_result_text(files.result), read_engine_stderr_text(files.stderr_log)};
  const OutcomeWriter w{db, job_id, engines};
  const auto failed = [&](const std::string& message, const std::string& stderr_shown) {
    end_failed(w, texts, message, stderr_shown);
  };

  if (cancel_flag->load()) return end_cancelled(w, texts);
  g_outcome_hook.run(job_id);

  if (!exit_status || !exit_status->success()) return failed("conversion failed", texts.stderr_text);
  if (!output_is_valid(files.staged, to)) {
    return failed("engine reported success without a valid output", texts.stderr_text);
  }
  auto totals = measure_output(files.staged);
  if (!totals) return failed("output validation failed", texts.stderr_text + "\n" + totals.error());
  if (totals->tile_count == 0 && !is_file_output_format(to)) {
    return failed("output validation failed", texts.stderr_text + "\n3D Tiles output contains no tile content");
  }
  publish_ready_output(w, to, files, *totals, texts);
}

void set_outcome_hook_for_testing(std::function<void(const std::string& job_id)> hook) {
  g_outcome_hook.set(std::move(hook));
}

}  // namespace yelt
