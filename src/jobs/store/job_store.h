// The shared job store: the desktop connection to jobs.sqlite3, the job
// workspace and the two registries of running jobs.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/poison_lock.h"
#include "common/result.h"
#include "common/sqlite_db.h"
#include "jobs/store/worker_connections.h"
#include "platform/worker_threads.h"

namespace yelt {

inline constexpr const char* kJobsLockPoisoned = "jobs database lock poisoned";
inline constexpr const char* kCancelLockPoisoned = "cancel lock poisoned";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Job id to the cancel flag of the job's running thread.
struct CancelRegistry {
  PoisonLock<std::map<std::string, CancelFlag>> entries;
};

class RunningEngine;  // one engine process under its own lock

// Job id to the job's running engine process.
struct RunningEngines {
  PoisonLock<std::map<std::string, std::shared_ptr<RunningEngine>>> entries;
  // Set, under the entries' lock, once the host kills its engines at exit: no engine starts after it.
  std::atomic<bool> closing{false};
  // Jobs whose engine has ended but whose outcome cannot be written yet (a
  // full disk): what each waits for, which its record shows as its message
  // meanwhile. Kept here, not in the row: the row is what cannot be written.
  PoisonLock<std::map<std::string, std::string>> outcome_waits;
};

struct JobStore {
  PoisonLock<Database> db;  // the desktop connection
  std::filesystem::path workspace_root;
  std::string engine_path;
  std::shared_ptr<CancelRegistry> cancel_registry = std::make_shared<CancelRegistry>();
  std::shared_ptr<RunningEngines> running_engines = std::make_shared<RunningEngines>();
  // Job threads take their connections here and give them back at their end.
  std::shared_ptr<WorkerConnections> worker_connections = std::make_shared<WorkerConnections>();
  // Ends with the store: work that must not outlive it watches this.
  std::shared_ptr<const bool> lifetime = std::make_shared<const bool>(true);
  // What the person must know about the job list found at start (such as an
  // earlier list that is lost), one sentence each; set once by the opening.
  std::vector<std::string> start_notices;

  // Opens each job thread's connection and starts the thread, so that the
  // window's thread, which submits, never waits for either. Last, so that it
  // ends first: what it still holds queued is dropped while the rest lives.
  WorkerThreads job_starter{"yelt-job-start", 1};

  JobStore(Database connection, std::filesystem::path workspace, std::string engine)
      : db(std::move(connection)), workspace_root(std::move(workspace)), engine_path(std::move(engine)) {}

  // jobs.sqlite3 beside the workspace root, for connections of job threads.
  std::filesystem::path database_path() const { return workspace_root.parent_path() / "jobs.sqlite3"; }
};

// Creates the folder, opens the desktop connection, builds and migrates the
// schema, marks interrupted jobs and runs the start-up sweeps.
Result<std::shared_ptr<JobStore>> open_job_store(std::string database_path, std::string engine_path);

}  // namespace yelt
