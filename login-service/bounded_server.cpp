#include "bounded_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/json_io.h"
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

  // Reads until the empty line that ends the head, within the bounds.
  Head read_head() {
    size_t lines = 0;
    size_t scanned = 0;
    size_t line_start = 0;
    while (true) {
      for (; scanned < buffer_.size(); ++scanned) {
        if (buffer_[scanned] != '\n') continue;
        const size_t length = scanned - line_start;
        if (length == 0 || (length == 1 && buffer_[line_start] == '\r')) return Head::kComplete;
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

  bool is_readable() const override { return offset_ < buffer_.size() || wait_for(sock_, POLLIN, deadline_); }
  bool is_writable() const override {
    return wait_for(sock_, POLLOUT, Clock::now() + std::chrono::milliseconds(kWriteMilliseconds));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ < buffer_.size()) {
      const size_t n = std::min(size, buffer_.size() - offset_);
      buffer_.copy(ptr, n, offset_);
      offset_ += n;
      return static_cast<ssize_t>(n);
    }
    return receive(ptr, size);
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
  size_t offset_ = 0;
};

void answer_head_too_large(DeadlineStream& stream) {
  const std::string body = to_json_text(
      json{{"error", "request_header_fields_too_large"}, {"error_description", "the request head is too large"}});
  const std::string answer = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\n"
                             "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = stream.write(answer.data() + sent, answer.size() - sent);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  // Closing with the rest of the head unread would reset the connection and
  // could destroy the answer before the client reads it: the rest is read
  // and dropped until the client ends its side, within the deadline.
  ::shutdown(stream.socket(), SHUT_WR);
  char discard[4096];
  for (size_t dropped = 0; dropped < kMaxDrainBytes;) {
    const ssize_t n = stream.read(discard, sizeof discard);
    if (n <= 0) return;
    dropped += static_cast<size_t>(n);
  }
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
      case DeadlineStream::Head::kComplete: {
        bool connection_closed = false;
        served = process_request(stream, /*close_connection=*/true, connection_closed, nullptr);
        break;
      }
      case DeadlineStream::Head::kTooLarge:
        answer_head_too_large(stream);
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
