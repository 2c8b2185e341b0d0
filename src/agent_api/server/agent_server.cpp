#include "agent_api/server/agent_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "agent_api/methods/access/agent_endpoint.h"
#include "agent_api/server/agent_connection.h"
#include "common/clock.h"
#include "common/errno_text.h"
#include "common/operational_log.h"
#include "common/unique_fd.h"
#include "platform/thread_name.h"

namespace yelt {
namespace {

std::atomic<uint32_t> g_creation_failures{0};

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("socket path is too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Whether a server answers on the socket at `addr`.
bool socket_is_live(const sockaddr_un& addr) {
  // Non-blocking: a server with a full backlog answers EAGAIN instead of holding us up.
  const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return true;  // cannot tell: leave it alone
  int rc;
  do {
    rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || (errno != ECONNREFUSED && errno != ENOENT);
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Gives the slot back, then closes the socket, even when serving unwinds:
// while listed, the accept thread may shut the socket down, so its number
// must not be reused before.
struct ClientSlot {
  std::shared_ptr<AgentClients> clients;
  std::shared_ptr<AgentClients::Client> slot;
  UniqueFd fd;
  ~ClientSlot() {
    clients->leave(slot);
    fd.reset();
  }
};

}  // namespace

Result<UniqueFd> create_agent_socket(const std::string& socket_path) {
  YELT_TRY(auto dir, PrivateDir::open_path(std::filesystem::path(socket_path).parent_path().string()));
  YELT_TRY(const sockaddr_un addr, socket_address(socket_path));

  const std::string name = std::filesystem::path(socket_path).filename().string();
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(socket_path + " exists and is not a socket");
    if (socket_is_live(addr)) return fail("another server answers on " + socket_path);
    if (::unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail("remove stale socket " + socket_path + ": " + errno_text(errno));
    }
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket: " + errno_text(errno));
  // The folder is ours alone, so the moment before the chmod exposes nothing.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind " + socket_path + ": " + errno_text(errno));
  }
  if (::fchmodat(dir.fd(), name.c_str(), 0600, 0) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail("listen " + socket_path + ": " + errno_text(errno));
  }
  return fd;
}

void run_agent_client(UniqueFd fd, std::shared_ptr<AgentClients> clients, std::shared_ptr<AgentClients::Client> slot,
                      std::shared_ptr<AgentState> state, std::chrono::milliseconds sessionless_limit) {
  set_current_thread_name("yelt-agent-client");
  ClientSlot guard{std::move(clients), std::move(slot), std::move(fd)};
  try {
    serve_agent_connection(guard.fd.get(), *state, sessionless_limit, &guard.slot->session);
  } catch (...) {
    // The slot guard closes the socket and gives the slot back.
  }
  ::shutdown(guard.fd.get(), SHUT_RDWR);
}

void accept_agent_clients(const std::string& socket_path, std::shared_ptr<AgentClients> clients,
                          std::shared_ptr<AgentState> state, std::chrono::milliseconds sessionless_limit) {
  set_current_thread_name("yelt-agent-api");
  UniqueFd listener;
  for (;;) {
    if (!listener) {
      auto created = create_agent_socket(socket_path);
      if (!created) {
        // A folder held by another user (possible in /tmp) never becomes ours: say so once and stop.
        if (auto why = foreign_private_dir(std::filesystem::path(socket_path).parent_path().string())) {
          log_line("DIRUVazavodur agent API unavailable: " + *why);
          return;
        }
        const uint32_t n = g_creation_failures.fetch_add(1) + 1;
        if (n == 1 || n % 64 == 0) {
          log_line("DIRUVazavodur agent named pipe could not be created (" + std::to_string(n) + " attempts)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      listener = std::move(*created);
    }

    UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      // Out of descriptors or memory: pause instead of spinning on the same failure.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      continue;
    }
    if (!peer_is_us(client.get())) continue;
    auto slot = clients->admit(client.get(), state.get(), unix_now());
    if (!slot) {
      log_line("DIRUVazavodur agent API is at its client limit; refusing a connection");
      continue;
    }
    try {
      std::thread(run_agent_client, std::move(client), clients, slot, state, sessionless_limit).detach();
    } catch (const std::system_error& e) {
      clients->leave(slot);
      log_line(std::string("DIRUVazavodur agent API cannot serve a client: ") + e.what());
    }
  }
}

Result<std::string> start_agent_pipe_server(std::shared_ptr<AgentState> state,
                                            std::chrono::milliseconds sessionless_limit) {
  const std::string path = agent_socket_path();
  auto clients = std::make_shared<AgentClients>();
  try {
    std::thread(accept_agent_clients, path, std::move(clients), std::move(state), sessionless_limit).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("start agent named pipe thread: ") + e.what());
  }
  return path;
}

}  // namespace yelt
