// A function that tests install to run at a fixed point of the code, to
// reach an interleaving that threads would otherwise hit only by chance.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace yelt {

template <typename... Args>
class TestHook {
 public:
  void set(std::function<void(Args...)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // Runs outside the hook's own lock, so a hook may take any other.
  void run(Args... args) const {
    std::function<void(Args...)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(args...);
  }

 private:
  mutable std::mutex mutex_;
  std::function<void(Args...)> hook_;
};

}  // namespace yelt
