// The workers that answer preview requests: a few threads, started as needed,
// and a bound on the requests accepted and not yet answered, so a page that
// asks for many large files at once cannot pile up threads or open files.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/worker_threads.h"

namespace yelt {

class PreviewWorkers {
 public:
  using ThreadStarter = WorkerThreads::ThreadStarter;

  PreviewWorkers(size_t max_threads, size_t max_in_flight, ThreadStarter starter = {});
  // Drops the requests still queued and waits for the running ones.
  ~PreviewWorkers() = default;
  PreviewWorkers(const PreviewWorkers&) = delete;
  PreviewWorkers& operator=(const PreviewWorkers&) = delete;

  // Queues `work` for a worker. Refused, with the reason and `work` left
  // unrun, when `max_in_flight` requests are queued or running already, or
  // when no worker exists and none can be started.
  std::optional<std::string> submit(std::function<void()> work);

  size_t threads_started() const { return threads_.threads_started(); }

 private:
  void finish_one();

  const size_t max_in_flight_;
  std::mutex mutex_;
  size_t in_flight_ = 0;
  WorkerThreads threads_;  // last: its workers end before the count goes
};

inline constexpr const char* kPreviewBusy = "too many preview requests at once";
inline constexpr const char* kPreviewNoWorker = "no preview worker could be started";

}  // namespace yelt
