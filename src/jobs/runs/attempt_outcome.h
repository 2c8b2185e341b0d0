// The outcome of a job attempt once its engine has ended: cancelled, failed,
// or ready with a checked output and its artifact.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/sqlite_db.h"
#include "jobs/runs/attempt_folder.h"
#include "jobs/store/job_store.h"
#include "platform/child_process.h"

namespace yelt {

// The engine's result record kept by a job, at most this long; a longer one
// counts as no record at all.
inline constexpr size_t kEngineResultLimit = 1048576;
// The end of the engine's standard error kept by a job.
inline constexpr size_t kEngineStderrLimit = 65536;

// The engine's "result.json" as text: empty when it cannot be read, is not a
// regular file, is longer than kEngineResultLimit or is not UTF-8.
std::string read_engine_result_text(const std::filesystem::path& path);
// The last kEngineStderrLimit bytes of "stderr.log" as text, a character cut
// at the start left out; empty when it cannot be read, is not a regular file
// or is not UTF-8.
std::string read_engine_stderr_text(const std::filesystem::path& path);

// Writes the attempt's outcome; `to` is the requested format. A failed write
// is tried again until it succeeds or the host is ending (`engines.closing`);
// while the disk is full the job's record says it waits for space.
void finish_attempt(Database& db, const std::string& job_id, const std::string& to, const CancelFlag& cancel_flag,
                    RunningEngines& engines, const std::optional<ExitStatus>& exit_status, const AttemptFiles& files);

// Tests: called on the job thread once the engine has ended and the cancel
// flag was read for the outcome, before the output is checked.
void set_outcome_hook_for_testing(std::function<void(const std::string& job_id)> hook);

}  // namespace yelt
