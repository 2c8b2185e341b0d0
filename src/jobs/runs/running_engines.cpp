/*
 * Keeps each job's engine process behind its own lock, in a registry keyed by job id that the exit
 * path shares. A job thread registers its engine, starts it, and its guard later removes the
 * entry. At exit, kill_running_engines sets closing, snapshots the entries, and kills and reaps
 * each engine.
 */
#include "jobs/runs/running_engines.h"

#include <vector>

namespace yelt {

RunningEngine::RunningEngine(ChildProcess child) : process(std::move(child)) {
  if (auto g = process.lock()) exit_watch_ = (*g)->exit_watch();
}

Result<bool> RunningEngine::start(const SpawnOptions& options, const std::atomic<bool>& closing) {
  auto g = process.lock();
  if (!g) return fail("engine lock poisoned");
  if (closing.load()) return false;
  auto child = ChildProcess::spawn(options);
  if (!child) return std::move(child).take_error();
  **g = std::move(*child);
  exit_watch_ = (*g)->exit_watch();
  return true;
}

void RunningEngine::wait_for_exit_signal(std::chrono::milliseconds timeout) const { exit_watch_.wait(timeout); }

RunningEngineGuard::RunningEngineGuard(std::string job_id, std::shared_ptr<RunningEngines> engines,
                                       std::shared_ptr<RunningEngine> engine)
    : job_id_(std::move(job_id)), engines_(std::move(engines)), engine_(std::move(engine)) {}

RunningEngineGuard::~RunningEngineGuard() {
  if (auto g = engines_->entries.lock()) {
    auto it = (*g)->find(job_id_);
    if (it != (*g)->end() && it->second == engine_) (*g)->erase(it);
  }
}

bool register_running_engine(RunningEngines& engines, const std::string& job_id,
                             const std::shared_ptr<RunningEngine>& engine) {
  auto g = engines.entries.lock();
  // closing is read while holding the registry lock, and kill_running_engines holds that lock when
  // it sets closing. So an engine either lands in its snapshot or is refused here.
  if (engines.closing.load()) return false;
  if (g) (**g)[job_id] = engine;
  return true;
}

void kill_running_engines(JobStore& store) {
  std::vector<std::shared_ptr<RunningEngine>> engines;
  {
    auto g = store.running_engines->entries.lock();
    store.running_engines->closing.store(true);
    if (!g) return;
    for (const auto& [id, engine] : **g) engines.push_back(engine);
  }
  for (const auto& engine : engines) {
    auto g = engine->process.lock();
    if (!g) continue;
    // The flag is set under the process lock before the kill, so follow_engine can see the exit
    // only after killed_at_exit is already true.
    engine->killed_at_exit_.store(true);
    (*g)->kill();
    (void)(*g)->wait();
  }
}

}  // namespace yelt
