// One thread per job attempt: it prepares the attempt folder, runs the engine,
// follows its progress and the cancel flag, and decides the outcome.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/sqlite_db.h"
#include "jobs/store/job_store.h"
#include "jobs/store/request_records.h"

namespace yelt {

inline constexpr std::chrono::milliseconds kEnginePollInterval{120};

struct JobWorker {
  std::string job_id;
  std::filesystem::path workspace_root;
  std::string engine_path;
  std::shared_ptr<RunningEngines> running_engines;
  Database db;  // taken from `connections`, given back when the thread ends
  std::shared_ptr<WorkerConnections> connections;
  std::string database_path;
  ConversionRequest request;
  std::shared_ptr<CancelRegistry> cancel_registry;
  CancelFlag cancel_flag;
};

// Registers the cancel flag; the store's starter then opens the thread's
// connection and starts the detached thread. Every failure ends the job
// "failed".
void start_job_worker(JobStore& store, const std::string& job_id, ConversionRequest request);

// The two halves of start_job_worker, for a caller that must register the
// flag in the same step as its own write of the row.
CancelFlag register_cancel_flag(CancelRegistry& registry, const std::string& job_id);
void start_registered_job_worker(JobStore& store, const std::string& job_id, ConversionRequest request,
                                 CancelFlag flag);

void run_job_thread(JobWorker worker);
void run_job_attempt(JobWorker& worker);

// Removes the job's entry only when it still holds this very flag.
void unregister_cancel_flag(CancelRegistry& registry, const std::string& job_id, const CancelFlag& flag);

// Tests: called on the job thread at every turn of the wait loop, outside any lock.
void set_wait_loop_hook_for_testing(std::function<void(const std::string& job_id)> hook);
// Tests: called on the job thread after the attempt, before its cancel flag goes.
// Tests: runs where the starter begins to open a job's connection.
void set_thread_start_hook_for_testing(std::function<void(const std::string& job_id)> hook);
void set_thread_end_hook_for_testing(std::function<void(const std::string& job_id)> hook);

}  // namespace yelt
