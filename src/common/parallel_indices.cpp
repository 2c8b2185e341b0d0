/*
 * Indices are handed out from one shared atomic counter, so each index runs once on whichever
 * thread takes it. All helper threads are joined before the function returns.
 */
#include "common/parallel_indices.h"

#include <sched.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace yelt {

void for_each_index_in_parallel(size_t count, size_t max_threads, const std::function<void(size_t)>& body) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i);
  };
  // The caller counts as one worker, so count 10 with max_threads 4 starts 3 helpers. With
  // max_threads 0 no helper starts, but the caller still runs the whole range.
  const size_t helpers = (max_threads < count ? max_threads : count);
  std::vector<std::thread> threads;
  for (size_t t = 1; t < helpers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads already started and the caller finish the range
    }
  }
  work();
  for (auto& t : threads) t.join();
}

size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first; the hardware count is the fallback.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace yelt
