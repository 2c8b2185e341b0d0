#include "shell/blocking_pool.h"

#include <exception>
#include <memory>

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

BlockingPool::BlockingPool(size_t max_threads) : threads_("yelt-command", max_threads) {}

void BlockingPool::submit(std::string task, CommandWork work, CommandFallback fallback, CommandCallback done) {
  // Shared by the run and the drop; only one of them ever takes it.
  auto shared = std::make_shared<Task>(Task{std::move(task), std::move(work), std::move(fallback), std::move(done)});
  const auto refused = threads_.submit([shared] { run(std::move(*shared)); },
                                       [shared] { fall_back(std::move(*shared), "was cancelled"); });
  if (!refused) return;
  // No new thread now and no worker at all: the task fails instead of waiting forever.
  fall_back(std::move(*shared), *refused == WorkerThreads::Refusal::kEnding ? "was cancelled" : "could not be started");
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

void BlockingPool::fall_back(Task task, const std::string& what) {
  CommandAnswer a = task.fallback("task `" + task.name + "` " + what);
  task.work = nullptr;
  task.fallback = nullptr;
  answer(std::move(task.done), std::move(a));
}

BlockingPool& command_pool() {
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

}  // namespace yelt
