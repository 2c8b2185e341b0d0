#include "agent_api/server/agent_connection.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "agent_api/methods/protocol/router.h"
#include "agent_api/server/rpc_envelope.h"
#include "common/clock.h"
#include "common/fd_io.h"

namespace yelt {

namespace {

// Answers one complete frame; false when the response could not be written.
bool process_frame(int fd, AgentState& state, std::string_view frame) {
  auto request = read_rpc_request(frame);
  if (!request) {
    // A failed write here is noticed by the next read.
    (void)send_all(fd, protocol_error_line("agent.protocol.invalid_json"));
    return true;
  }
  const int64_t now = unix_now();
  auto answer = route_agent_request(state, *request, now);
  const std::string line =
      answer ? success_line(*request, answer->result) : error_line(std::optional(std::move(*request)), answer.error());
  return send_all(fd, line);
}

}  // namespace

void serve_agent_connection(int fd, AgentState& state) {
  std::vector<char> read_buffer(kReadChunkBytes);
  size_t read_end = 0;
  size_t read_pos = 0;
  std::string frame;

  for (;;) {
    if (read_pos == read_end) {
      ssize_t n;
      do {
        n = ::recv(fd, read_buffer.data(), read_buffer.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno != ECONNRESET && errno != EPIPE) return;
      if (n <= 0) {
        if (frame.empty()) return;
        // The last request of a stream that ends without its newline.
        const bool written = process_frame(fd, state, frame);
        frame.clear();
        if (!written) return;
        continue;
      }
      read_pos = 0;
      read_end = static_cast<size_t>(n);
    }
    const char* begin = read_buffer.data() + read_pos;
    const void* newline = std::memchr(begin, '\n', read_end - read_pos);
    const size_t piece = newline ? static_cast<size_t>(static_cast<const char*>(newline) - begin) + 1
                                 : read_end - read_pos;
    if (frame.size() + piece > kMaxFrameBytes) {
      (void)send_all(fd, protocol_error_line("agent.protocol.frame_too_large"));
      return;
    }
    frame.append(begin, piece);
    read_pos += piece;
    if (newline) {
      const bool written = process_frame(fd, state, frame);
      frame.clear();
      if (!written) return;
    }
  }
}

}  // namespace yelt
