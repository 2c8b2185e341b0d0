/*
 * Keeps a small pool of idle connections keyed by file path: take reuses the most recently
 * returned match or opens a new one, and give_back keeps idle ones while room remains.
 */
#include "jobs/store/worker_connections.h"

namespace yelt {

Result<Database> WorkerConnections::take(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->first != path) continue;
      Database db = std::move(it->second);
      idle_.erase(std::next(it).base());
      return db;
    }
  }
  return Database::open(path);
}

void WorkerConnections::give_back(const std::string& path, Database db) {
  if (!db.is_idle()) return;  // closes it
  std::lock_guard lock(mutex_);
  if (idle_.size() < kIdleWorkerConnections) idle_.emplace_back(path, std::move(db));
}

}  // namespace yelt
