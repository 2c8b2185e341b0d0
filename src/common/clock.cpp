/*
 * Gives the wall clock from the system, or from a time a test fixed, held in two process-wide
 * atomics: a flag and nanoseconds since 1970. Each guard saves any time fixed before it and
 * restores it on destruction, so nested guards unwind in reverse order.
 */
#include "common/clock.h"

#include <atomic>

namespace yelt {
namespace {

std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixed_ns{0};  // nanoseconds since 1970, may be negative

SystemTime from_ns(int64_t ns) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(ns)));
}

int64_t to_ns(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

SystemTime system_now() {
  // The acquire load of the flag pairs with the release store in set, which writes the time before
  // the flag, so a reader that sees the flag also sees the time.
  if (g_fixed.load(std::memory_order_acquire)) return from_ns(g_fixed_ns.load(std::memory_order_acquire));
  return std::chrono::system_clock::now();
}

int64_t unix_now() {
  const auto since = system_now().time_since_epoch();
  // A time before 1970 gives 0 rather than a negative count.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

FixedClockForTesting::FixedClockForTesting(SystemTime t) {
  // Remembers an outer guard's time; the outermost guard, with nothing saved, turns the fixed
  // clock off on destruction.
  if (g_fixed.load()) previous_ = from_ns(g_fixed_ns.load());
  set(t);
}

FixedClockForTesting::FixedClockForTesting(int64_t unix_seconds)
    : FixedClockForTesting(SystemTime(std::chrono::seconds(unix_seconds))) {}

FixedClockForTesting::~FixedClockForTesting() {
  if (previous_) {
    g_fixed_ns.store(to_ns(*previous_));
  } else {
    g_fixed.store(false);
  }
}

void FixedClockForTesting::set(SystemTime t) {
  g_fixed_ns.store(to_ns(t), std::memory_order_release);
  g_fixed.store(true, std::memory_order_release);
}

void FixedClockForTesting::advance(std::chrono::nanoseconds d) {
  // Moves only the fixed time; with no guard active, system_now ignores it.
  g_fixed_ns.fetch_add(d.count(), std::memory_order_acq_rel);
}

}  // namespace yelt
