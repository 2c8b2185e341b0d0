#include "shell/blocking_pool.h"

#include <exception>
#include <system_error>

#include "platform/thread_name.h"

namespace yelt {
namespace {

void answer(CommandCallback done, CommandAnswer a) {
  // A worker must survive a caller whose callback throws.
  try {
    done(std::move(a));
  } catch (...) {
  }
}

}  // namespace

BlockingPool::BlockingPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  std::deque<Task> left;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left.swap(queue_);
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (Task& t : left) cancel(std::move(t));
  for (std::thread& w : workers) w.join();
}

void BlockingPool::submit(std::string task, CommandWork work, CommandFallback fallback, CommandCallback done) {
  Task t{std::move(task), std::move(work), std::move(fallback), std::move(done)};
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    cancel(std::move(t));
    return;
  }
  queue_.push_back(std::move(t));
  if (idle_ < queue_.size() && workers_.size() < max_threads_) {
    try {
      workers_.emplace_back([this] { worker_loop(); });
    } catch (const std::system_error&) {
      // No new thread now: the task waits for a busy worker, or fails when there is none.
      if (workers_.empty()) {
        Task stuck = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        Task failed = std::move(stuck);
        const std::string text = "task `" + failed.name + "` could not be started";
        CommandAnswer a = failed.fallback(text);
        failed.work = nullptr;
        failed.fallback = nullptr;
        answer(std::move(failed.done), std::move(a));
        return;
      }
    }
  }
  lock.unlock();
  wake_.notify_one();
}

void BlockingPool::worker_loop() {
  set_current_thread_name("yelt-command");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
    Task t = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run(std::move(t));
    lock.lock();
  }
}

void BlockingPool::run(Task task) {
  CommandAnswer a;
  try {
    a = task.work();
  } catch (const std::exception& e) {
    a = task.fallback("task `" + task.name + "` ended abnormally: " + e.what());
  } catch (...) {
    a = task.fallback("task `" + task.name + "` ended abnormally");
  }
  task.work = nullptr;
  task.fallback = nullptr;
  answer(std::move(task.done), std::move(a));
}

void BlockingPool::cancel(Task task) {
  CommandAnswer a = task.fallback("task `" + task.name + "` was cancelled");
  task.work = nullptr;
  task.fallback = nullptr;
  answer(std::move(task.done), std::move(a));
}

BlockingPool& command_pool() {
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

}  // namespace yelt
