// The one source of wall-clock time, with a seam for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace yelt {

using SystemTime = std::chrono::system_clock::time_point;

// The system clock, or the time a test fixed.
SystemTime system_now();

// Whole seconds since 1970-01-01 UTC; 0 when the clock lies before 1970.
int64_t unix_now();

// Fixes the system clock for the whole process until the guard ends.
// Tests only; not for use while other threads read the clock.
class FixedClockForTesting {
 public:
  explicit FixedClockForTesting(SystemTime t);
  explicit FixedClockForTesting(int64_t unix_seconds);
  ~FixedClockForTesting();
  FixedClockForTesting(const FixedClockForTesting&) = delete;
  FixedClockForTesting& operator=(const FixedClockForTesting&) = delete;
  void set(SystemTime t);
  void advance(std::chrono::nanoseconds d);

 private:
  std::optional<SystemTime> previous_;
};

}  // namespace yelt
