#include "agent_api/server/agent_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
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

using Clock = std::chrono::steady_clock;

// Whether the connection works in a session, and since when it has had none.
struct SessionWatch {
  bool has_session = false;
  Clock::time_point sessionless_since = Clock::now();

  // A method answered successfully in a session (or opening one) gives the
  // connection its session; closing it starts the count again.
  void answered(const std::string& method) {
    if (method == "session.close") {
      has_session = false;
      sessionless_since = Clock::now();
    } else if (method != "system.hello") {
      has_session = true;
    }
  }
};

// Answers one complete frame; false when the response could not be written.
bool process_frame(int fd, AgentState& state, std::string_view frame, SessionWatch& watch) {
  auto request = read_rpc_request(frame);
  if (!request) {
    // A failed write here is noticed by the next read.
    (void)send_all(fd, protocol_error_line("agent.protocol.invalid_json"));
    return true;
  }
  const int64_t now = unix_now();
  auto answer = route_agent_request(state, *request, now);
  if (answer) watch.answered(request->method);
  const std::string line =
      answer ? success_line(*request, answer->result) : error_line(std::optional(std::move(*request)), answer.error());
  return send_all(fd, line);
}

// Waits for bytes to read; false when the connection has been without a
// session for too long.
bool wait_readable(int fd, const SessionWatch& watch, std::chrono::milliseconds limit) {
  for (;;) {
    int timeout_ms = -1;
    if (!watch.has_session) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(watch.sessionless_since + limit - Clock::now());
      if (left.count() <= 0) return false;
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read reports it
  }
}

}  // namespace

void serve_agent_connection(int fd, AgentState& state, std::chrono::milliseconds sessionless_limit) {
  std::vector<char> read_buffer(kReadChunkBytes);
  size_t read_end = 0;
  size_t read_pos = 0;
  std::string frame;
  SessionWatch watch;

  for (;;) {
    if (read_pos == read_end) {
      if (!wait_readable(fd, watch, sessionless_limit)) return;
      ssize_t n;
      do {
        n = ::recv(fd, read_buffer.data(), read_buffer.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno != ECONNRESET && errno != EPIPE) return;
      if (n <= 0) {
        if (frame.empty()) return;
        // The last request of a stream that ends without its newline.
        const bool written = process_frame(fd, state, frame, watch);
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
      const bool written = process_frame(fd, state, frame, watch);
      frame.clear();
      if (!written) return;
    }
  }
}

}  // namespace yelt
