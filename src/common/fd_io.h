// Whole reads and writes on an open descriptor, resumed after interruptions
// and partial transfers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace yelt {

// Writes every byte; the system's error text on failure.
Status write_all(int fd, std::string_view data);

// Sends every byte on a socket without raising SIGPIPE; false when the peer
// is gone or the send failed.
bool send_all(int fd, std::string_view data);

// Reads exactly `size` bytes; false at end of file or on an error.
bool read_exactly(int fd, void* into, size_t size);

// Reads until end of file; the system's error text on failure.
Result<std::string> read_all(int fd);

}  // namespace yelt
