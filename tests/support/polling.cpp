/*
 * Polls a condition every 5 ms until it holds or the limit passes, then checks once more, so a
 * condition that comes true right at the deadline still counts.
 */
#include "support/polling.h"

#include <thread>

namespace yelt::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace yelt::testing
