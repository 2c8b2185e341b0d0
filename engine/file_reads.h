// Reading a byte range of an open file, resumed after interruptions and
// partial reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace yelt::engine {

// Reads up to `size` bytes at `offset` into `out`; answers how many were
// read (fewer only at the end of the file), none on an error (errno set).
std::optional<size_t> read_at(int fd, char* out, size_t size, uint64_t offset);

}  // namespace yelt::engine
