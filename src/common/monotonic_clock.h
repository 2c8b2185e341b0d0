// The monotonic clock for ages and deadlines, with a seam for tests.
#pragma once

#include <atomic>
#include <chrono>

namespace yelt {

using MonotonicTime = std::chrono::steady_clock::time_point;

namespace detail {
inline std::atomic<bool> g_monotonic_fixed{false};
inline std::atomic<int64_t> g_monotonic_fixed_ns{0};
}  // namespace detail

inline MonotonicTime monotonic_now() {
  if (detail::g_monotonic_fixed.load(std::memory_order_acquire)) {
    return MonotonicTime(std::chrono::duration_cast<MonotonicTime::duration>(
        std::chrono::nanoseconds(detail::g_monotonic_fixed_ns.load(std::memory_order_acquire))));
  }
  return std::chrono::steady_clock::now();
}

// Tests: freezes the monotonic clock at its present reading until the guard
// ends; `advance` moves it on.
class FixedMonotonicClockForTesting {
 public:
  FixedMonotonicClockForTesting() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    detail::g_monotonic_fixed_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    detail::g_monotonic_fixed.store(true, std::memory_order_release);
  }
  ~FixedMonotonicClockForTesting() { detail::g_monotonic_fixed.store(false, std::memory_order_release); }
  FixedMonotonicClockForTesting(const FixedMonotonicClockForTesting&) = delete;
  FixedMonotonicClockForTesting& operator=(const FixedMonotonicClockForTesting&) = delete;

  void advance(std::chrono::nanoseconds d) { detail::g_monotonic_fixed_ns.fetch_add(d.count()); }
};

}  // namespace yelt
