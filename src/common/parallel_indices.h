// Runs a body once for every index of a range on a few threads at once; the
// calling thread takes part, so the range is done even when no thread starts.
#pragma once

#include <cstddef>
#include <functional>

namespace yelt {

// Blocks until `body` has run for every index in [0, count). At most
// `max_threads` threads (the caller included) work at once.
void for_each_index_in_parallel(size_t count, size_t max_threads, const std::function<void(size_t)>& body);

// The processors this process may use, at least 1.
size_t usable_processors();

}  // namespace yelt
