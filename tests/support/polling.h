// Waiting in tests for something another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace yelt::testing {

// Polls every few milliseconds; false when the condition did not hold in time.
// The limit only keeps a broken test from hanging, so it is generous.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace yelt::testing
