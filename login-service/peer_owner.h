// Who is on the other end of a request: the loopback port is open to every
// local user, so the service asks the kernel who owns the browser's socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace httplib {
struct Request;
}

namespace yelt::login_service {

// The user that owns the other end of the connected TCP socket `sock`; none
// when it cannot be told.
std::optional<uid_t> socket_peer_uid(int sock);

// The same for the connection of `request`.
std::optional<uid_t> request_peer_uid(const httplib::Request& request);

// True when the connection of `request` comes from a socket of the user
// that runs the service; false when it is another user's or cannot be told.
bool request_from_this_user(const httplib::Request& request);

// True when the socket listening on 127.0.0.1:port belongs to the user that
// runs the service: the desktop that waits there for the handoff is theirs.
bool loopback_listener_of_this_user(uint16_t port);

}  // namespace yelt::login_service
