#include "platform/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/errno_text.h"
#include "common/fd_io.h"

namespace yelt {
namespace {

// An IPv4 address and port as the kernel's socket tables write them.
std::string table_address_v4(const sockaddr_in& a) {
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr), ntohs(a.sin_port));
  return text;
}

// An IPv6 address and port as the kernel's socket tables write them: each
// 32-bit word of the address as the machine holds it.
std::string table_address_v6(const in6_addr& address, uint16_t network_port) {
  uint32_t words[4];
  // memcpy reads the 16 bytes as four words without aliasing the byte array; each word keeps the
  // machine's byte order, as the table prints it.
  std::memcpy(words, address.s6_addr, sizeof words);
  char text[48];
  std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", static_cast<unsigned>(words[0]),
                static_cast<unsigned>(words[1]), static_cast<unsigned>(words[2]), static_cast<unsigned>(words[3]),
                ntohs(network_port));
  return text;
}

// The same address as an IPv6 socket that reached it sees it (::ffff:a.b.c.d).
std::string table_address_v4_mapped(const sockaddr_in& a) {
  in6_addr mapped{};
  // Bytes 0 to 9 stay zero from the value-initialisation; 0xff in bytes 10 and 11 with the IPv4
  // address in 12 to 15 makes ::ffff:a.b.c.d.
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  std::memcpy(&mapped.s6_addr[12], &a.sin_addr.s_addr, 4);
  return table_address_v6(mapped, a.sin_port);
}

// The owner of the socket listed with this local and remote address. A
// socket without an inode is one whose owner has closed it, and its uid says
// nothing, unless it is established: then it is a connection still waiting in
// its listener's queue, listed with the listener's owner.
std::optional<uid_t> table_owner(const char* table, const std::string& local, const std::string& remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // Fields are compared as text, so both sides must use the upper-case hex the helpers above
    // produce; a short or unparsable line is skipped. The first matching row decides.
    if (!fields || l != local || r != remote) continue;
    if (inode == "0" && state != "01") return std::nullopt;
    try {
      return static_cast<uid_t>(std::stoul(uid));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

void LoopbackConnection::close() { fd_.reset(); }

std::string LoopbackConnection::read_once(size_t max_bytes, std::chrono::milliseconds timeout) {
  if (!fd_) return {};
  pollfd p{fd_.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // Zero is a time-out and negative a poll error; both give the empty text, as do a closed peer
  // and a failed recv below, so callers cannot tell them apart.
  if (ready <= 0) return {};
  // Sized to max_bytes and then shrunk to what the single recv returned; with max_bytes 0 the
  // answer is empty.
  std::string buffer(max_bytes, '\0');
  ssize_t n;
  do {
    n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

bool LoopbackConnection::write_all(std::string_view data) {
  return send_all(fd_.get(), data);
}

std::optional<uid_t> LoopbackConnection::peer_uid() const {
  const auto ends = ipv4_ends(fd_.get());
  // Only IPv4 or v4-mapped ends are looked up, which covers every connection of the IPv4 listener.
  if (!ends) return std::nullopt;
  return tcp_peer_uid(ends->ours, ends->theirs);
}

namespace {

std::optional<sockaddr_in> as_ipv4(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(address);
  if (address.ss_family != AF_INET6) return std::nullopt;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  // Only a mapped address carries an IPv4 address in its last four bytes; any other IPv6 address
  // yields none.
  if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return std::nullopt;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = v6.sin6_port;
  std::memcpy(&v4.sin_addr.s_addr, &v6.sin6_addr.s6_addr[12], 4);
  return v4;
}

}  // namespace

std::optional<Ipv4Ends> ipv4_ends(int fd) {
  if (fd < 0) return std::nullopt;
  sockaddr_storage ours{}, theirs{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) return std::nullopt;
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return std::nullopt;
  const auto our_end = as_ipv4(ours);
  const auto their_end = as_ipv4(theirs);
  if (!our_end || !their_end) return std::nullopt;
  return Ipv4Ends{*our_end, *their_end};
}

std::optional<sockaddr_in> ipv4_socket_address(const std::string& address, int port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  // The range is checked first so that 0 and values over 65535 are refused rather than truncated
  // by htons.
  if (port <= 0 || port > 65535) return std::nullopt;
  out.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &out.sin_addr) != 1) return std::nullopt;
  return out;
}

std::optional<uid_t> tcp_peer_uid(const sockaddr_in& ours, const sockaddr_in& theirs) {
  // The peer's socket is listed with the two addresses the other way round.
  if (auto uid = table_owner("/proc/net/tcp", table_address_v4(theirs), table_address_v4(ours))) return uid;
  // A peer socket opened as IPv6 is listed only in tcp6, with v4-mapped addresses, so that table
  // is tried when the IPv4 one names no owner.
  return table_owner("/proc/net/tcp6", table_address_v4_mapped(theirs), table_address_v4_mapped(ours));
}

std::optional<uid_t> connected_peer_uid(int fd) {
  // Sockets with IPv4 or mapped ends take the IPv4 path, which also searches tcp6; only pure IPv6
  // pairs reach the code below.
  if (const auto ends = ipv4_ends(fd)) return tcp_peer_uid(ends->ours, ends->theirs);
  sockaddr_in6 ours{}, theirs{};
  socklen_t len = sizeof ours;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0 || ours.sin6_family != AF_INET6) {
    return std::nullopt;
  }
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0 || theirs.sin6_family != AF_INET6) {
    return std::nullopt;
  }
  return table_owner("/proc/net/tcp6", table_address_v6(theirs.sin6_addr, theirs.sin6_port),
                     table_address_v6(ours.sin6_addr, ours.sin6_port));
}

Result<LoopbackListener> LoopbackListener::open() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno));
  // The listener holds fd from here, so each failing step below returns without leaving the socket
  // to the caller.
  LoopbackListener listener(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(errno_text(errno));
  if (::listen(fd, 8) != 0) return fail(errno_text(errno));
  return listener;
}

void LoopbackListener::close() { fd_.reset(); }

Result<uint16_t> LoopbackListener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(errno_text(errno));
  return static_cast<uint16_t>(ntohs(addr.sin_port));
}

std::optional<LoopbackConnection> LoopbackListener::accept_one(const std::function<bool()>& keep_waiting) {
  if (!fd_) return std::nullopt;
  while (keep_waiting()) {
    pollfd p{fd_.get(), POLLIN, 0};
    // A one-second poll bounds how long a keep_waiting that turned false goes unnoticed.
    const int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::nullopt;
    if (ready == 0) continue;
    int conn;
    do {
      conn = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (conn < 0 && errno == EINTR);
    // Any accept error other than EINTR ends the wait with no connection.
    if (conn < 0) return std::nullopt;
    LoopbackConnection connection(conn);
    if (connection.peer_uid() != ::geteuid()) continue;  // another user's, or one we cannot tell: closed unread
    return connection;
  }
  return std::nullopt;
}

}  // namespace yelt
