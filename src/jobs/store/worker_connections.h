// The job threads' connections to jobs.sqlite3, kept open from one job to the
// next: opening one and compiling its statements cost a job more than all of
// its own writes.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/sqlite_db.h"

namespace yelt {

// Enough for a burst of jobs to start without opening most of theirs anew.
inline constexpr size_t kIdleWorkerConnections = 16;

class WorkerConnections {
 public:
  // An idle connection to the file at `path`, else a newly opened one.
  Result<Database> take(const std::string& path);
  // Kept for the next job when it is idle (no transaction, no statement
  // part-way) and fewer than kIdleWorkerConnections wait; closed otherwise.
  void give_back(const std::string& path, Database db);

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Database>> idle_;
};

}  // namespace yelt
