#include "jobs/preview/preview_workers.h"

#include <system_error>

#include "platform/thread_name.h"

namespace yelt {
namespace {

bool start_system_thread(std::function<void()> body, std::thread& out) {
  try {
    out = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

PreviewWorkers::PreviewWorkers(size_t max_threads, size_t max_in_flight, ThreadStarter starter)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      max_in_flight_(max_in_flight == 0 ? 1 : max_in_flight),
      starter_(starter ? std::move(starter) : ThreadStarter(start_system_thread)) {}

PreviewWorkers::~PreviewWorkers() {
  std::deque<std::function<void()>> left;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left.swap(queue_);
    workers.swap(workers_);
  }
  wake_.notify_all();
  left.clear();
  for (std::thread& w : workers) {
    if (w.joinable()) w.join();
  }
}

std::optional<std::string> PreviewWorkers::submit(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  if (stopping_) return std::string(kPreviewNoWorker);
  if (in_flight_ >= max_in_flight_) return std::string(kPreviewBusy);
  if (idle_ <= queue_.size() && workers_.size() < max_threads_) {
    std::thread started;
    if (starter_([this] { worker_loop(); }, started)) {
      workers_.push_back(std::move(started));
    } else if (workers_.empty()) {
      return std::string(kPreviewNoWorker);
    }
    // Otherwise the request waits for a busy worker.
  }
  ++in_flight_;
  queue_.push_back(std::move(work));
  lock.unlock();
  wake_.notify_one();
  return std::nullopt;
}

size_t PreviewWorkers::threads_started() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void PreviewWorkers::worker_loop() {
  set_current_thread_name("yelt-preview");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
      // The request's own code answers its failures; a worker outlives any.
    }
    work = nullptr;
    lock.lock();
    --in_flight_;
  }
}

}  // namespace yelt
