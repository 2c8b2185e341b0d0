// The registry of running engines: each job's engine process under its own
// lock, so cancel and exit can reach it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/poison_lock.h"
#include "jobs/store/job_store.h"
#include "platform/child_process.h"

namespace yelt {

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

  // Set by the kill at exit before it kills: the engine's end then says
  // nothing about the job.
  bool killed_at_exit() const { return killed_at_exit_.load(); }

 private:
  friend void kill_running_engines(JobStore& store);
  ExitWatch exit_watch_;
  std::atomic<bool> killed_at_exit_{false};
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

// False when the host is exiting: the job then stays unfinished and reads
// "interrupted" at the next start.
bool register_running_engine(RunningEngines& engines, const std::string& job_id,
                             const std::shared_ptr<RunningEngine>& engine);

// At exit: kills and waits for every registered engine; the entries stay.
// Their jobs keep their rows as they are, to read "interrupted" at the next start.
void kill_running_engines(JobStore& store);

}  // namespace yelt
