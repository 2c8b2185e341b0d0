// A TCP listener on 127.0.0.1 and the one connection it serves, for the
// browser login's redirect back to the host. The loopback port is open to
// every local user, so only connections from our own user are handed out.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace yelt {

// The user that owns the socket at the other end of a TCP connection on this
// machine, as the kernel lists it; `ours` and `theirs` are the connection's
// two addresses as seen from our side. Empty when it cannot be told (the
// peer has already closed its end, for one).
std::optional<uid_t> tcp_peer_uid(const sockaddr_in& ours, const sockaddr_in& theirs);

// The same for a connected socket of ours, whatever its family: IPv4, IPv6,
// or IPv6 reaching IPv4.
std::optional<uid_t> connected_peer_uid(int fd);

// The socket address of a dotted IPv4 address and a port, as a connection's
// ends are reported in text; none when either is not one.
std::optional<sockaddr_in> ipv4_socket_address(const std::string& address, int port);

// A connected socket's two ends as IPv4 addresses, also when an IPv6 socket
// reached an IPv4 one (::ffff:a.b.c.d); none for other sockets.
struct Ipv4Ends {
  sockaddr_in ours;
  sockaddr_in theirs;
};
std::optional<Ipv4Ends> ipv4_ends(int fd);

class LoopbackConnection {
 public:
  LoopbackConnection() = default;
  explicit LoopbackConnection(int fd) : fd_(fd) {}

  // One read of at most `max_bytes`; waits at most `timeout` for the first
  // byte. A time-out or a read error gives the empty text.
  std::string read_once(size_t max_bytes, std::chrono::milliseconds timeout);
  // Writes everything, retrying partial and interrupted writes; false on failure.
  bool write_all(std::string_view data);
  void close();
  // tcp_peer_uid of this connection.
  std::optional<uid_t> peer_uid() const;

 private:
  UniqueFd fd_;
};

class LoopbackListener {
 public:
  // Binds 127.0.0.1 on a port the system picks. The error is the system's text.
  static Result<LoopbackListener> open();

  LoopbackListener() = default;

  Result<uint16_t> port() const;

  // Waits for one connection of our own user while `keep_waiting` says yes;
  // it is asked at least once a second. Connections of other users, or of
  // an owner that cannot be told, are closed unread and waiting goes on.
  // Empty when waiting stopped or the accept failed.
  std::optional<LoopbackConnection> accept_one(const std::function<bool()>& keep_waiting);
  void close();
  bool is_open() const { return fd_.valid(); }

 private:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

}  // namespace yelt
