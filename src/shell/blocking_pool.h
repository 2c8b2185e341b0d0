// Worker threads for the background commands. A body may block for minutes
// (a conversion, an open dialog), so a task never waits behind a busy worker
// while the pool may still grow: each running body has a thread of its own,
// and finished workers are reused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/command_dispatch.h"

namespace yelt {

using CommandWork = std::function<CommandAnswer()>;
// Turns the text of a failed task into the command's answer.
using CommandFallback = std::function<CommandAnswer(const std::string& failure)>;

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = 256);
  // Answers queued tasks as cancelled, then waits for the running ones.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `work` on a worker and answers its result through `done`, exactly
  // once. When `work` throws, or the task is cancelled before it runs, the
  // answer is `fallback` of a text that names `task` and what happened.
  // What `work` and `fallback` hold is released before `done` is called.
  void submit(std::string task, CommandWork work, CommandFallback fallback, CommandCallback done);

 private:
  struct Task {
    std::string name;
    CommandWork work;
    CommandFallback fallback;
    CommandCallback done;
  };
  void worker_loop();
  static void run(Task task);
  static void cancel(Task task);

  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The pool of the desktop commands. Never torn down: a dialog still open when
// the process ends must not hold up its exit.
BlockingPool& command_pool();

}  // namespace yelt
