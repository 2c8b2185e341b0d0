/*
 * Finds the local user behind a loopback TCP connection by handing both socket addresses to
 * tcp_peer_uid, taking them either from a raw socket or from the addresses httplib records for a
 * request. socket_peer_uid looks up only IPv4 sockets.
 */
#include "peer_owner.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/loopback_listener.h"

namespace yelt::login_service {
std::optional<uid_t> socket_peer_uid(int sock) {
  sockaddr_in ours{}, theirs{};
  socklen_t ours_size = sizeof ours, theirs_size = sizeof theirs;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&ours), &ours_size) != 0 ||
      ::getpeername(sock, reinterpret_cast<sockaddr*>(&theirs), &theirs_size) != 0 || ours.sin_family != AF_INET ||
      theirs.sin_family != AF_INET) {
    return std::nullopt;
  }
  return tcp_peer_uid(ours, theirs);
}

std::optional<uid_t> request_peer_uid(const httplib::Request& request) {
  const auto ours = ipv4_socket_address(request.local_addr, request.local_port);
  const auto theirs = ipv4_socket_address(request.remote_addr, request.remote_port);
  if (!ours || !theirs) return std::nullopt;
  return tcp_peer_uid(*ours, *theirs);
}

// An unknown owner gives nullopt, which never equals the effective uid, so it counts as another
// user.
bool request_from_this_user(const httplib::Request& request) { return request_peer_uid(request) == ::geteuid(); }

bool loopback_listener_of_this_user(uint16_t port) {
  const auto listener = ipv4_socket_address("127.0.0.1", port);
  if (!listener) return false;
  // The kernel lists a listening socket with 0.0.0.0:0 as its other end.
  sockaddr_in unconnected{};
  unconnected.sin_family = AF_INET;
  // The listener goes in as the remote side and the zeroed address as the local side of the
  // lookup.
  return tcp_peer_uid(unconnected, *listener) == ::geteuid();
}

}  // namespace yelt::login_service
