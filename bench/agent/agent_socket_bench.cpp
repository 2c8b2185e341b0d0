// system.hello round trips per second over the agent socket, on one and on 16
// connections, against a bare line-echo server on the same kind of socket.
//
//   agent_socket_bench [seconds per measurement, default 3]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent_api/methods/access/agent_state.h"
#include "agent_api/methods/protocol/router.h"
#include "agent_api/server/agent_server.h"
#include "support/null_agent_hosts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// strncpy copies at most one byte less than sun_path holds, and the struct starts zeroed, so the
// path always ends in a zero byte; a longer path is cut short.
sockaddr_un address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

int connect_to(const std::string& path) {
  const sockaddr_un addr = address(path);
  // The server may not be listening yet, so this retries up to 2000 times 5 ms apart (about 10 s)
  // and then ends the whole program; each failed socket is closed before the next attempt.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(5ms);
  }
  std::fprintf(stderr, "cannot connect to %s\n", path.c_str());
  std::exit(1);
}

// The baseline: every byte read is written straight back, one thread per connection.
void run_echo_server(const std::string& path) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = address(path);
  // A backlog of 64 leaves room for the 16 connections the benchmark opens at once.
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    std::perror("echo server");
    std::exit(1);
  }
  // The accept loop and every connection run on detached threads that are never joined; they last
  // until the process exits.
  std::thread([listener] {
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread([client] {
        char buf[8192];
        for (;;) {
          const ssize_t n = ::recv(client, buf, sizeof buf, 0);
          if (n <= 0) break;
          // MSG_NOSIGNAL makes a peer that has hung up return an error that ends this connection,
          // rather than raising SIGPIPE, which would end the process.
          if (::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(client);
      }).detach();
    }
  }).detach();
}

// One request line sent, one response line read back.
bool round_trip(int fd, const std::string& request, std::string& pending) {
  // pending keeps bytes read past the last newline, so a response split across recv calls, or one
  // that arrives with the next, is still counted once and in order.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  for (;;) {
    if (const auto nl = pending.find('\n'); nl != std::string::npos) {
      pending.erase(0, nl + 1);
      return true;
    }
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
}

double measure(const std::string& path, int connections, std::chrono::milliseconds duration,
               const std::string& request) {
  std::vector<int> fds;
  // Connections are opened before any thread starts, so connecting is never part of the timed
  // window.
  for (int i = 0; i < connections; ++i) fds.push_back(connect_to(path));
  std::atomic<bool> stop{false};
  std::atomic<bool> go{false};
  std::vector<uint64_t> counts(static_cast<size_t>(connections), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      std::string pending;
      // The 200 warm-up round trips ignore their results; a failing connection only shows up once
      // timing has started.
      for (int w = 0; w < 200; ++w) round_trip(fds[static_cast<size_t>(i)], request, pending);  // warm up
      while (!go.load()) std::this_thread::yield();
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!round_trip(fds[static_cast<size_t>(i)], request, pending)) {
          std::fprintf(stderr, "connection %d failed\n", i);
          break;
        }
        ++n;
      }
      counts[static_cast<size_t>(i)] = n;
    });
  }
  // The pause gives the warm-ups time to finish before the clock starts; a thread still warming up
  // when go is set starts counting later.
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  go.store(true);
  std::this_thread::sleep_for(duration);
  stop.store(true);
  // Elapsed time comes from the clock rather than from duration, so oversleeping is counted. For
  // example, 30,000 round trips in 3.02 s give about 9,934 per second.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : threads) t.join();
  for (const int fd : fds) ::close(fd);
  uint64_t total = 0;
  for (const uint64_t c : counts) total += c;
  return static_cast<double>(total) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0, which std::max turns into 1 second.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const auto duration = std::chrono::milliseconds(std::max(1, seconds) * 1000);

  // mkdtemp rewrites the X's in place, so the pattern must be a writable array and not a string
  // literal.
  char pattern[] = "/tmp/agent-bench.XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (!dir) return 1;
  ::setenv("XDG_RUNTIME_DIR", dir, 1);
  auto state = yelt::open_agent_state("/nonexistent/engine", dir, std::string(dir) + "/jobs.sqlite3",
                                      std::make_shared<yelt::testing::NullJobHost>());
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }
  auto agent_path = yelt::start_agent_pipe_server(*state);
  if (!agent_path) return 1;
  const std::string echo_path = std::string(dir) + "/echo.sock";
  run_echo_server(echo_path);

  const yelt::json params = {{"protocol_versions", {"1.0"}},
                             {"client", {{"product_id", yelt::kTrustedAgentProductId}, {"name", "bench"}}}};
  // The trailing newline ends the request line: round_trip waits for exactly one newline back, and
  // the echo server returns the same bytes.
  const std::string request =
      yelt::to_json_text(yelt::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "system.hello"}, {"params", params}}) + "\n";

  std::printf("%-14s %16s %16s %8s\n", "connections", "agent (rt/s)", "echo (rt/s)", "ratio");
  for (const int connections : {1, 16}) {
    // For each connection count the agent is measured first; a ratio below 1 means the agent is
    // slower, e.g. 20,000 against 50,000 gives 0.400.
    const double agent = measure(*agent_path, connections, duration, request);
    const double echo = measure(echo_path, connections, duration, request);
    std::printf("%-14d %16.0f %16.0f %8.3f\n", connections, agent, echo, agent / echo);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
