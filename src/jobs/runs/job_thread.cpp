/*
 * Runs each job attempt on its own detached thread. start_registered_job_worker gives the start to
 * the store's starter, or runs it on the caller's thread when the starter refuses. The start takes
 * a worker connection and spawns the thread. The thread prepares the attempt's files, registers
 * and starts the engine, and polls it for progress and cancellation before the outcome is written.
 * Cancel flags sit in a registry keyed by job id, and an entry is removed only while it still
 * holds the caller's own flag.
 */
#include "jobs/runs/job_thread.h"

#include <optional>
#include <system_error>
#include <thread>

#include "common/test_hook.h"
#include "jobs/runs/attempt_folder.h"
#include "jobs/runs/attempt_outcome.h"
#include "jobs/runs/engine_program.h"
#include "jobs/runs/engine_progress.h"
#include "jobs/runs/running_engines.h"
#include "jobs/store/attempt_rows.h"
#include "jobs/store/job_record.h"
#include "jobs/store/job_rows.h"
#include "jobs/path_ops.h"
#include "platform/thread_name.h"

namespace yelt {

namespace {

TestHook<const std::string&> g_wait_loop_hook;
TestHook<const std::string&> g_thread_end_hook;
TestHook<const std::string&> g_thread_start_hook;

// The engine writes its result and stderr into the attempt's files, and its stdout is discarded. A
// spawn error fails the job with kEngineStartFailed. A plain false means the exit-time kill set
// closing first, so no row is written.
bool start_engine(JobWorker& w, RunningEngine& engine, const AttemptFiles& files) {
  SpawnOptions options;
  options.program = w.engine_path;
  options.args = {"convert", "--request", path_text(files.request), "--result", path_text(files.result)};
  options.stdout_mode = ChildOutput::kNull;
  options.stderr_mode = ChildOutput::kFile;
  options.stderr_path = files.stderr_log.string();
  options.own_process_group = true;  // cancel and exit reach the engine's children too
  options.die_with_host = true;       // and so does the end of the host, however it comes
  auto started = engine.start(options, w.running_engines->closing);
  if (!started) {
    update_job(w.db, w.job_id, job_status::kFailed, 0, kEngineStartFailed, "", started.error());
    return false;
  }
  return *started;  // false: the kill at exit came first, and the job stays unfinished
}

// Waits for the engine to end, passing on its progress and killing it once
// the job is cancelled. None when the engine's lock was poisoned.
std::optional<ExitStatus> follow_engine(JobWorker& w, RunningEngine& engine, const std::string& staged) {
  std::optional<ExitStatus> exit_status;
  try {
    for (;;) {
      {
        auto g = engine.process.lock();
        if (!g) break;
        // The kill is repeated on each turn while the flag stays set, until try_wait sees the
        // exit. It is done under the process lock, the same lock the kill at exit takes.
        if (w.cancel_flag->load()) (*g)->kill();
        if (auto status = (*g)->try_wait()) {
          exit_status = status;
          break;
        }
      }
      g_wait_loop_hook.run(w.job_id);
      // Progress is read and written after the process lock is released, so a database write never
      // holds the lock a kill is waiting on.
      poll_engine_progress(w.db, w.job_id, staged);
      engine.wait_for_exit_signal(kEnginePollInterval);
    }
    // One more read after the exit, so lines the engine wrote just before ending still reach the
    // row.
    poll_engine_progress(w.db, w.job_id, staged);
  } catch (...) {
    // A failed thread must not leave its engine running unseen.
    if (auto g = engine.process.lock()) {
      (*g)->kill();
      (*g)->wait();
    }
    // Rethrown so run_job_thread writes the "failed" row.
    throw;
  }
  return exit_status;
}

}  // namespace

void unregister_cancel_flag(CancelRegistry& registry, const std::string& job_id, const CancelFlag& flag) {
  auto g = registry.entries.lock();
  if (!g) return;
  auto it = (*g)->find(job_id);
  if (it != (*g)->end() && it->second == flag) (*g)->erase(it);
}

CancelFlag register_cancel_flag(CancelRegistry& registry, const std::string& job_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Assignment replaces any older attempt's flag for the same job, which is why unregistering
  // compares the flag itself.
  if (auto g = registry.entries.lock()) (**g)[job_id] = flag;
  return flag;
}

void start_job_worker(JobStore& store, const std::string& job_id, ConversionRequest request) {
  CancelFlag flag = register_cancel_flag(*store.cancel_registry, job_id);
  start_registered_job_worker(store, job_id, std::move(request), std::move(flag));
}

namespace {

void open_and_start_job_thread(JobStore& store, const std::string& job_id, ConversionRequest request,
                               CancelFlag flag) {
  g_thread_start_hook.run(job_id);
  std::string database_path = store.database_path().string();
  auto db = store.worker_connections->take(database_path);
  if (!db) {
    unregister_cancel_flag(*store.cancel_registry, job_id, flag);
    // No worker connection exists here, so the failure is written through the store's own
    // connection.
    mark_job_failed(store, job_id, "cannot open worker database: " + db.error());
    return;
  }

  JobWorker worker{job_id,
                   store.workspace_root,
                   store.engine_path,
                   store.running_engines,
                   std::move(*db),
                   store.worker_connections,
                   std::move(database_path),
                   std::move(request),
                   store.cancel_registry,
                   flag};
  try {
    // The worker moves into the lambda, so from here on the detached thread alone owns the
    // connection and the request.
    std::thread thread([w = std::move(worker)]() mutable {
      set_current_thread_name("yelt-job-" + w.job_id);
      run_job_thread(std::move(w));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    unregister_cancel_flag(*store.cancel_registry, job_id, flag);
    mark_job_failed(store, job_id, std::string("cannot start conversion worker: ") + e.what());
  }
}

}  // namespace

void start_registered_job_worker(JobStore& store, const std::string& job_id, ConversionRequest request,
                                 CancelFlag flag) {
  // The request is held by a shared_ptr so the callable stays copyable, while the request is moved
  // out only when the callback runs.
  auto shared = std::make_shared<ConversionRequest>(std::move(request));
  const auto refused = store.job_starter.submit(
      [&store, job_id, shared, flag] { open_and_start_job_thread(store, job_id, std::move(*shared), flag); },
      // The store is closing: the job stays queued and reads interrupted at the next start.
      [&store, job_id, flag] { unregister_cancel_flag(*store.cancel_registry, job_id, flag); });
  // After a refused submit, the connection is opened and the thread started here, on the caller's
  // thread.
  if (refused) open_and_start_job_thread(store, job_id, std::move(*shared), flag);
}

void run_job_thread(JobWorker worker) {
  // The id, registry and flag are copied first, because unregistering happens after the moved
  // worker has been destroyed.
  const std::string job_id = worker.job_id;
  const auto registry = worker.cancel_registry;
  const CancelFlag flag = worker.cancel_flag;
  {
    JobWorker owned = std::move(worker);
    try {
      run_job_attempt(owned);
    } catch (...) {
      // A failure while writing the crash outcome is swallowed, so the connection is still given
      // back and the flag still removed.
      try {
        update_job(owned.db, job_id, job_status::kFailed, 0, "conversion worker crashed", "", "internal worker panic");
      } catch (...) {
      }
    }
    owned.connections->give_back(owned.database_path, std::move(owned.db));
  }  // the connection is given back here, before the flag goes
  g_thread_end_hook.run(job_id);
  unregister_cancel_flag(*registry, job_id, flag);
}

void run_job_attempt(JobWorker& w) {
  const auto files = prepare_attempt(w.db, w.workspace_root, w.job_id, w.request);
  if (!files) {
    update_job(w.db, w.job_id, job_status::kFailed, 0, files.error(), "", files.error());
    return;
  }
  const auto engine = std::make_shared<RunningEngine>();
  // False means the host is exiting. The function returns without a write, so the row keeps its
  // status.
  if (!register_running_engine(*w.running_engines, w.job_id, engine)) return;
  // The guard removes this engine's entry on every return below, including a throw from
  // follow_engine.
  RunningEngineGuard registration(w.job_id, w.running_engines, engine);
  if (!start_engine(w, *engine, *files)) return;
  // The row is marked running only after a successful spawn, so an engine that never started
  // leaves the attempts count unchanged.
  mark_job_running(w.db, w.job_id);
  const std::optional<ExitStatus> exit_status = follow_engine(w, *engine, files->staged);
  // The host is ending, not the job: no outcome is written, and the row reads
  // "interrupted" at the next start.
  if (engine->killed_at_exit()) return;
  finish_attempt(w.db, w.job_id, w.request.to, w.cancel_flag, *w.running_engines, exit_status, *files);
}

void set_wait_loop_hook_for_testing(std::function<void(const std::string& job_id)> hook) {
  g_wait_loop_hook.set(std::move(hook));
}

void set_thread_start_hook_for_testing(std::function<void(const std::string& job_id)> hook) {
  g_thread_start_hook.set(std::move(hook));
}

void set_thread_end_hook_for_testing(std::function<void(const std::string& job_id)> hook) {
  g_thread_end_hook.set(std::move(hook));
}

}  // namespace yelt
