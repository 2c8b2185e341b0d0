// Worker threads started as work arrives, up to a bound, and reused once
// idle: while the bound allows, a new item gets a thread instead of waiting
// behind a busy worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace yelt {

class WorkerThreads {
 public:
  // Starts one thread running `body`; false when the system gives none.
  using ThreadStarter = std::function<bool(std::function<void()> body, std::thread& out)>;
  enum class Refusal { kEnding, kNoThread };

  // Workers name themselves `thread_name`.
  WorkerThreads(std::string thread_name, size_t max_threads, ThreadStarter starter = {});
  // Calls `drop` of every item still queued, then waits for the running ones.
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Queues `work` for a worker; an exception it throws ends only the item.
  // Refused, with nothing run, while ending or when no worker exists and
  // none can be started.
  std::optional<Refusal> submit(std::function<void()> work, std::function<void()> drop = {});

  size_t threads_started() const;

 private:
  struct Item {
    std::function<void()> work;
    std::function<void()> drop;
  };
  void worker_loop();

  const std::string thread_name_;
  const size_t max_threads_;
  ThreadStarter starter_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool ending_ = false;
};

}  // namespace yelt
