// Worker threads for the background commands. A body may block for minutes
// (a conversion, an open dialog), so a task never waits behind a busy worker
// while the pool may still grow: each running body has a thread of its own,
// and finished workers are reused.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/worker_threads.h"
#include "shell/command_dispatch.h"

namespace yelt {

using CommandWork = std::function<CommandAnswer()>;
// Turns the text of a failed task into the command's answer.
using CommandFallback = std::function<CommandAnswer(const std::string& failure)>;

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = 256);
  // Answers queued tasks as cancelled, then waits for the running ones.
  ~BlockingPool() = default;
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
  static void run(Task task);
  static void fall_back(Task task, const std::string& what);

  WorkerThreads threads_;
};

// The pool of the desktop commands. Never torn down: a dialog still open when
// the process ends must not hold up its exit.
BlockingPool& command_pool();

}  // namespace yelt
