// One thread per job attempt: it prepares the attempt folder, runs the engine,
// follows its progress and the cancel flag, and decides the outcome.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/poison_lock.h"
#include "common/sqlite_db.h"
#include "jobs/store/job_store.h"
#include "jobs/store/request_records.h"
#include "platform/child_process.h"

namespace yelt {

inline constexpr std::chrono::milliseconds kEnginePollInterval{120};

// One running engine process under its own lock.
class RunningEngine {
 public:
  RunningEngine() = default;
  explicit RunningEngine(ChildProcess child);

  // Starts the engine under the process lock. It is registered before it
  // starts, so a kill at exit that finds it waits for the start and then
  // reaches it; a kill that took the lock first has set `closing`, and the
  // engine is then not started (false): no engine outlives the host.
  Result<bool> start(const SpawnOptions& options, const std::atomic<bool>& closing);
  RunningEngine(const RunningEngine&) = delete;
  RunningEngine& operator=(const RunningEngine&) = delete;

  PoisonLock<ChildProcess> process;

  // Sleeps up to `timeout`, waking early when the process ends. Takes no lock.
  void wait_for_exit_signal(std::chrono::milliseconds timeout) const;

 private:
  ExitWatch exit_watch_;
};

// Holds a job's engine in RunningEngines; releasing removes that very entry.
class RunningEngineGuard {
 public:
  RunningEngineGuard(std::string job_id, std::shared_ptr<RunningEngines> engines,
                     std::shared_ptr<RunningEngine> engine);
  ~RunningEngineGuard();
  RunningEngineGuard(const RunningEngineGuard&) = delete;
  RunningEngineGuard& operator=(const RunningEngineGuard&) = delete;

 private:
  std::string job_id_;
  std::shared_ptr<RunningEngines> engines_;
  std::shared_ptr<RunningEngine> engine_;
};

struct JobWorker {
  std::string job_id;
  std::filesystem::path workspace_root;
  std::string engine_path;
  std::shared_ptr<RunningEngines> running_engines;
  Database db;
  ConversionRequest request;
  std::shared_ptr<CancelRegistry> cancel_registry;
  CancelFlag cancel_flag;
};

// Registers the cancel flag, opens the thread's connection and starts the
// detached thread; every failure ends the job "failed".
void start_job_worker(JobStore& store, const std::string& job_id, ConversionRequest request);

// The two halves of start_job_worker, for a caller that must register the
// flag in the same step as its own write of the row.
CancelFlag register_cancel_flag(CancelRegistry& registry, const std::string& job_id);
void start_registered_job_worker(JobStore& store, const std::string& job_id, ConversionRequest request,
                                 CancelFlag flag);

void run_job_thread(JobWorker worker);
void run_job_attempt(JobWorker& worker);

// The failure write when a job thread cannot be started (desktop connection).
void mark_job_failed(JobStore& store, const std::string& job_id, const std::string& message);

// Removes the job's entry only when it still holds this very flag.
void unregister_cancel_flag(CancelRegistry& registry, const std::string& job_id, const CancelFlag& flag);

// At exit: kills and waits for every registered engine; the entries stay.
void kill_running_engines(JobStore& store);

// The name of the engine's output inside the attempt folder.
std::string staged_output_name(const std::string& output, const std::string& to);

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

// Tests: called on the job thread at every turn of the wait loop, outside any lock.
void set_wait_loop_hook_for_testing(std::function<void(const std::string& job_id)> hook);
// Tests: called on the job thread once the engine has ended and the cancel
// flag was read for the outcome, before the output is checked.
void set_outcome_hook_for_testing(std::function<void(const std::string& job_id)> hook);
// Tests: called on the job thread after the attempt, before its cancel flag goes.
void set_thread_end_hook_for_testing(std::function<void(const std::string& job_id)> hook);

}  // namespace yelt
