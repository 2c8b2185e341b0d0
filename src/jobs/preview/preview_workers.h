// The workers that answer preview requests: a few threads, started as needed,
// and a bound on the requests accepted and not yet answered, so a page that
// asks for many large files at once cannot pile up threads or open files.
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

class PreviewWorkers {
 public:
  // Starts one thread running `body`; false when the system gives none.
  using ThreadStarter = std::function<bool(std::function<void()> body, std::thread& out)>;

  PreviewWorkers(size_t max_threads, size_t max_in_flight, ThreadStarter starter = {});
  // Drops the requests still queued and waits for the running ones.
  ~PreviewWorkers();
  PreviewWorkers(const PreviewWorkers&) = delete;
  PreviewWorkers& operator=(const PreviewWorkers&) = delete;

  // Queues `work` for a worker. Refused, with the reason and `work` left
  // unrun, when `max_in_flight` requests are queued or running already, or
  // when no worker exists and none can be started.
  std::optional<std::string> submit(std::function<void()> work);

  size_t threads_started() const;

 private:
  void worker_loop();

  const size_t max_threads_;
  const size_t max_in_flight_;
  ThreadStarter starter_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  size_t in_flight_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

inline constexpr const char* kPreviewBusy = "too many preview requests at once";
inline constexpr const char* kPreviewNoWorker = "no preview worker could be started";

}  // namespace yelt
