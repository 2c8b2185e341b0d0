#include "bounded_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii_text.h"
#include "common/json_io.h"
#include "json_body.h"
#include "peer_owner.h"

namespace yelt::login_service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWriteMilliseconds = 5000;
constexpr size_t kMaxDrainBytes = 1024 * 1024;

// Waits for `events` on the socket until `deadline`; false on time-out or error.
bool wait_for(int sock, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{sock, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

void address_of(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &size)
                      : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size);
  if (rc != 0 || address.ss_family != AF_INET) return;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) ip = text;
  port = ntohs(in->sin_port);
}

// The connection as the routes read and answer it: first the bytes read
// ahead with the head, then the socket, all before the request's deadline.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int sock, Clock::time_point deadline) : sock_(sock), deadline_(deadline) {}

  enum class Head { kComplete, kTooLarge, kCut };

  // Reads until the empty line that ends the head, within the bounds. Only
  // CR LF ends it, as for the HTTP library that reads the head after us: a
  // lone LF line is one more header line to it, and so it is counted here.
  Head read_head() {
    size_t lines = 0;
    size_t scanned = 0;
    size_t line_start = 0;
    while (true) {
      for (; scanned < buffer_.size(); ++scanned) {
        if (buffer_[scanned] != '\n') continue;
        if (scanned - line_start == 1 && buffer_[line_start] == '\r') {
          head_end_ = scanned + 1;
          readable_end_ = head_end_;
          return Head::kComplete;
        }
        if (++lines >= kMaxHeadLines) return Head::kTooLarge;
        line_start = scanned + 1;
      }
      if (buffer_.size() >= kMaxHeadBytes) return Head::kTooLarge;
      char chunk[4096];
      const ssize_t n = receive(chunk, std::min(sizeof chunk, kMaxHeadBytes - buffer_.size()));
      if (n <= 0) return Head::kCut;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The head as read, up to and with its empty line.
  std::string_view head() const { return std::string_view(buffer_).substr(0, head_end_); }

  // The request's body is `length` bytes: nothing after them reaches the
  // routes (one request per connection), and no more is ever read for them.
  void allow_body(size_t length) { readable_end_ = head_end_ + length; }
  // Whether the routes left part of the body unread (a refusal before it).
  bool body_unread() const { return offset_ < readable_end_; }

  // Reads what the client still sends and drops it, until it ends its side,
  // the deadline passes or a bound is reached.
  void discard_rest() {
    char discard[4096];
    for (size_t dropped = 0; dropped < kMaxDrainBytes;) {
      const ssize_t n = receive(discard, sizeof discard);
      if (n <= 0) return;
      dropped += static_cast<size_t>(n);
    }
  }

  bool is_readable() const override {
    return offset_ >= readable_end_ || offset_ < buffer_.size() || wait_for(sock_, POLLIN, deadline_);
  }
  bool is_writable() const override {
    return wait_for(sock_, POLLOUT, Clock::now() + std::chrono::milliseconds(kWriteMilliseconds));
  }

  ssize_t read(char* ptr, size_t size) override {
    size = std::min(size, readable_end_ - offset_);
    if (size == 0) return 0;
    ssize_t n;
    if (offset_ < buffer_.size()) {
      n = static_cast<ssize_t>(std::min(size, buffer_.size() - offset_));
      buffer_.copy(ptr, static_cast<size_t>(n), offset_);
    } else {
      n = receive(ptr, size);
    }
    if (n > 0) offset_ += static_cast<size_t>(n);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  ssize_t receive(char* ptr, size_t size) {
    if (!wait_for(sock_, POLLIN, deadline_)) return -1;
    ssize_t n;
    do {
      n = ::recv(sock_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  int sock_;
  Clock::time_point deadline_;
  std::string buffer_;
  size_t head_end_ = 0;
  // Bytes of the connection handed out so far, and how many may be.
  size_t offset_ = 0;
  size_t readable_end_ = 0;
};

// What the head says of the body that follows it.
struct BodyFraming {
  enum class Kind { kLength, kTransferCoded, kContentCoded, kBadLength, kTooLarge } kind = Kind::kLength;
  size_t length = 0;  // none without a Content-Length
};

// Read from the header lines as the HTTP library reads them: only lines that
// end in CR LF, the name up to the colon, any case.
BodyFraming body_framing(std::string_view head) {
  BodyFraming framing;
  bool has_length = false;
  size_t line_start = head.find("\r\n") + 2;  // past the request line
  for (size_t end; (end = head.find('\n', line_start)) != std::string_view::npos; line_start = end + 1) {
    if (end == line_start || head[end - 1] != '\r') continue;
    const std::string_view line = head.substr(line_start, end - 1 - line_start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ascii_lower(std::string(line.substr(0, colon)));
    if (name == "transfer-encoding") return {BodyFraming::Kind::kTransferCoded, 0};
    // The HTTP library would inflate the body past every bound counted here
    // on the wire (a few hundred bytes of brotli make a gigabyte).
    if (name == "content-encoding") return {BodyFraming::Kind::kContentCoded, 0};
    if (name != "content-length") continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // A sign, a second length or anything but digits leaves the body's end unknown.
    if (has_length || value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
      return {BodyFraming::Kind::kBadLength, 0};
    }
    has_length = true;
    uint64_t length = 0;
    const auto parsed = std::from_chars(value.data(), value.data() + value.size(), length);
    if (parsed.ec == std::errc::result_out_of_range || length > kMaxBodyBytes) {
      return {BodyFraming::Kind::kTooLarge, 0};
    }
    framing.length = static_cast<size_t>(length);
  }
  return framing;
}

// Answers a request at once, before its body (or the rest of its head) is
// read, and closes.
void answer_at_once(DeadlineStream& stream, const std::string& status_line, const std::string& code,
                    const std::string& description) {
  const std::string body = to_json_text(json{{"error", code}, {"error_description", description}});
  const std::string answer = "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json\r\n"
                             "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = stream.write(answer.data() + sent, answer.size() - sent);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Closing with part of the request unread would reset the connection and
// could destroy the answer before the client reads it: the rest is read and
// dropped until the client ends its side, within the deadline.
void close_after_unread_request(DeadlineStream& stream) {
  ::shutdown(stream.socket(), SHUT_WR);
  stream.discard_rest();
}

// Refuses at once a body whose framing the service does not take, before
// any of it is read; otherwise bounds what may be read of it. True when refused.
bool refused_framing(DeadlineStream& stream) {
  const BodyFraming framing = body_framing(stream.head());
  switch (framing.kind) {
    case BodyFraming::Kind::kLength:
      stream.allow_body(framing.length);
      return false;
    case BodyFraming::Kind::kTransferCoded:
      answer_at_once(stream, "411 Length Required", "length_required", "the body must come with a Content-Length");
      break;
    case BodyFraming::Kind::kContentCoded:
      answer_at_once(stream, "415 Unsupported Media Type", "unsupported_media_type", "the body must not be encoded");
      break;
    case BodyFraming::Kind::kBadLength:
      answer_at_once(stream, "400 Bad Request", "invalid_request", "the Content-Length is not valid");
      break;
    case BodyFraming::Kind::kTooLarge:
      answer_at_once(stream, "413 Payload Too Large", "payload_too_large", "the body is too large");
      break;
  }
  return true;
}

}  // namespace

BoundedServer::BoundedServer() {
  new_task_queue = [] { return new httplib::ThreadPool(kServiceWorkers); };
}

bool BoundedServer::admit_other_user() {
  std::lock_guard lock(mutex_);
  if (other_users_ >= kOtherUsersAtOnce) return false;
  ++other_users_;
  return true;
}

void BoundedServer::release_other_user() {
  std::lock_guard lock(mutex_);
  --other_users_;
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  const bool own_user = socket_peer_uid(sock) == ::geteuid();
  bool served = false;
  if (own_user || admit_other_user()) {
    DeadlineStream stream(sock, Clock::now() + kRequestReadTime);
    switch (stream.read_head()) {
      case DeadlineStream::Head::kComplete:
        if (refused_framing(stream)) {
          close_after_unread_request(stream);
          break;
        }
        {
          bool connection_closed = false;
          served = process_request(stream, /*close_connection=*/true, connection_closed, nullptr);
        }
        // A route may answer before the body (another user's request).
        if (stream.body_unread()) close_after_unread_request(stream);
        break;
      case DeadlineStream::Head::kTooLarge:
        answer_at_once(stream, "431 Request Header Fields Too Large", "request_header_fields_too_large",
                       "the request head is too large");
        close_after_unread_request(stream);
        break;
      case DeadlineStream::Head::kCut:
        break;
    }
    if (!own_user) release_other_user();
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace yelt::login_service
