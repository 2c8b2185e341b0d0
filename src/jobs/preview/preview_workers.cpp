/*
 * Bounds preview work: submit counts a request in before handing it to the thread pool. Every exit
 * from the pool task, and a refused hand-off, counts it back out under the same mutex.
 */
#include "jobs/preview/preview_workers.h"

namespace yelt {

// A zero bound is raised to one, so at least one request can run.
PreviewWorkers::PreviewWorkers(size_t max_threads, size_t max_in_flight, ThreadStarter starter)
    : max_in_flight_(max_in_flight == 0 ? 1 : max_in_flight),
      threads_("yelt-preview", max_threads, std::move(starter)) {}

std::optional<std::string> PreviewWorkers::submit(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (in_flight_ >= max_in_flight_) return std::string(kPreviewBusy);
    ++in_flight_;
  }
  const auto refused = threads_.submit([this, work = std::move(work)]() mutable {
    try {
      work();
    } catch (...) {
      // The request's own code answers its failures.
    }
    // The work and what it captured are destroyed before the count drops, so they are freed while
    // the request is still counted.
    work = nullptr;
    finish_one();
  });
  if (!refused) return std::nullopt;
  finish_one();
  return std::string(kPreviewNoWorker);
}

void PreviewWorkers::finish_one() {
  std::lock_guard lock(mutex_);
  --in_flight_;
}

}  // namespace yelt
