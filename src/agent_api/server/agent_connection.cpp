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

// The session the connection works in, and since when it has had none. The
// session is the one its last answered request named (or opened); it is
// looked up again while waiting, so one closed elsewhere or expired no longer
// counts.
struct SessionWatch {
  explicit SessionWatch(ConnectionSession& session) : session(session) {}
  ConnectionSession& session;
  Clock::time_point sessionless_since = Clock::now();

  void answered(const JsonRpcRequest& request, const json& result) {
    if (request.method == "system.hello") return;
    if (request.method == "session.close") {
      lost();
      return;
    }
    auto named = named_session(request.params ? &*request.params : nullptr);
    session.set(named ? std::move(named) : named_session(&result));
  }

  void lost() {
    session.set(std::nullopt);
    sessionless_since = Clock::now();
  }

  // Whether the connection still has a live session; starts the count when it no longer has.
  bool in_session(AgentState& state) {
    if (!session.get()) return false;
    if (session.live(state, unix_now())) return true;
    lost();
    return false;
  }

  static std::optional<std::string> named_session(const json* value) {
    if (!value || !value->is_object()) return std::nullopt;
    const auto it = value->find("session_id");
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
};

// Marks the connection as carrying out a request until the answer is written.
class RequestInProgress {
 public:
  explicit RequestInProgress(ConnectionSession& session) : session_(session), begun_(session.begin_request()) {}
  RequestInProgress(const RequestInProgress&) = delete;
  RequestInProgress& operator=(const RequestInProgress&) = delete;
  ~RequestInProgress() {
    if (begun_) session_.end_request();
  }
  bool begun() const { return begun_; }

 private:
  ConnectionSession& session_;
  const bool begun_;
};

// Answers one complete frame; false when the response could not be written,
// or when the connection gives way to another (the frame is then not carried out).
bool process_frame(int fd, AgentState& state, std::string_view frame, SessionWatch& watch) {
  const RequestInProgress in_progress(watch.session);
  if (!in_progress.begun()) return false;
  auto request = read_rpc_request(frame);
  if (!request) {
    // A failed write here is noticed by the next read.
    (void)send_all(fd, protocol_error_line("agent.protocol.invalid_json"));
    return true;
  }
  const int64_t now = unix_now();
  auto answer = route_agent_request(state, *request, now);
  // A refused call changes nothing: only an answered one names a session.
  if (answer) watch.answered(*request, answer->result);
  const std::string line =
      answer ? success_line(*request, answer->result) : error_line(std::optional(std::move(*request)), answer.error());
  return send_all(fd, line);
}

// Waits for bytes to read; false when the connection has been without a live
// session for too long. A session is looked at again at least every
// `limit` (or every second when that is longer).
bool wait_readable(int fd, AgentState& state, SessionWatch& watch, std::chrono::milliseconds limit) {
  const std::chrono::milliseconds recheck = std::min(limit, std::chrono::milliseconds(1000));
  for (;;) {
    int timeout_ms;
    if (watch.in_session(state)) {
      timeout_ms = static_cast<int>(std::max<int64_t>(recheck.count(), 1));
    } else {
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

void serve_agent_connection(int fd, AgentState& state, std::chrono::milliseconds sessionless_limit,
                            ConnectionSession* session) {
  ConnectionSession own_session;
  std::vector<char> read_buffer(kReadChunkBytes);
  size_t read_end = 0;
  size_t read_pos = 0;
  std::string frame;
  SessionWatch watch(session ? *session : own_session);

  for (;;) {
    if (read_pos == read_end) {
      if (!wait_readable(fd, state, watch, sessionless_limit)) return;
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
