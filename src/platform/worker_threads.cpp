/*
 * Runs submitted items on threads that are started on demand, up to max_threads_, and kept until
 * destruction. submit may start a thread through starter_ before it queues the item. Each worker
 * counts itself in idle_ while it waits on wake_, then takes items from the front of queue_. The
 * destructor sets ending_ and takes the queue and threads under the lock. It then drops the unrun
 * items and joins the workers, which leave once they see ending_ and an empty queue.
 */
#include "platform/worker_threads.h"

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

WorkerThreads::WorkerThreads(std::string thread_name, size_t max_threads, ThreadStarter starter)
    : thread_name_(std::move(thread_name)),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      starter_(starter ? std::move(starter) : ThreadStarter(start_system_thread)) {}

WorkerThreads::~WorkerThreads() {
  std::deque<Item> left;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    left.swap(queue_);
    workers.swap(workers_);
  }
  wake_.notify_all();
  // Outside the lock, each unrun item's work is destroyed before its drop is called.
  for (Item& item : left) {
    item.work = nullptr;
    if (item.drop) item.drop();
  }
  left.clear();
  for (std::thread& w : workers) {
    if (w.joinable()) w.join();
  }
}

std::optional<WorkerThreads::Refusal> WorkerThreads::submit(std::function<void()> work, std::function<void()> drop) {
  std::unique_lock lock(mutex_);
  if (ending_) return Refusal::kEnding;
  // With one idle worker and one item already queued, 1 <= 1 holds, so a new thread is started
  // rather than leaving the item to wait. A failed start refuses the item only when no worker
  // exists to drain the queue.
  if (idle_ <= queue_.size() && workers_.size() < max_threads_) {
    std::thread started;
    if (starter_([this] { worker_loop(); }, started)) {
      workers_.push_back(std::move(started));
    } else if (workers_.empty()) {
      return Refusal::kNoThread;
    }
    // Otherwise the item waits for a busy worker.
  }
  queue_.push_back(Item{std::move(work), std::move(drop)});
  lock.unlock();
  wake_.notify_one();
  return std::nullopt;
}

size_t WorkerThreads::threads_started() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void WorkerThreads::worker_loop() {
  set_current_thread_name(thread_name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    --idle_;
    // The wait ends with an empty queue only when ending_ is set.
    if (queue_.empty()) return;  // ending
    Item item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Once an item is taken, its drop is discarded unrun: drop applies only to items that never
    // start.
    item.drop = nullptr;
    try {
      item.work();
    } catch (...) {
      // The item's own code answers its failures; a worker outlives any.
    }
    // The item's captures are destroyed before mutex_ is retaken, so their destructors do not run
    // under it.
    item.work = nullptr;
    lock.lock();
  }
}

}  // namespace yelt
