/*
 * Implements the test client and helpers declared in agent_test_client.h: a blocking Unix-socket
 * client that sends and reads newline-terminated JSON-RPC, pairing through the real pairing
 * request file, and a fixture that runs the real pipe server. Bytes received after the last
 * newline wait in pending_, so read_line hands out one line per call across partial reads, and
 * eof_ stops further waiting once the peer has closed. AgentServerFixture's members are built in
 * order: runtime_ points XDG_RUNTIME_DIR at a private folder before the constructor body opens the
 * state and starts the server.
 */
#include "agent_test_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "agent_api/methods/agent_endpoint.h"
#include "agent_api/methods/pairing.h"
#include "agent_api/methods/router.h"
#include "agent_api/server/agent_server.h"
#include "common/clock.h"
#include "common/fd_io.h"

namespace yelt::testing {

std::optional<AgentTestClient> AgentTestClient::connect(const std::string& socket_path,
                                                        std::chrono::milliseconds patience) {
  // The zeroed address keeps a terminating zero, since strncpy copies at most one byte fewer than
  // sun_path holds; a longer path is cut short.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // A new socket is made for each try and a failed one is closed, not reused. Tries come every 5
  // ms until the deadline, and at least one is always made.
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return AgentTestClient(fd);
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool AgentTestClient::send_raw(const std::string& bytes) {
  return send_all(fd_.get(), bytes);
}

bool AgentTestClient::send_call(const std::string& method, const json& params, const json& id) {
  // A JSON-RPC 2.0 request; the trailing newline ends it as one line.
  const json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  return send_raw(to_json_text(request) + "\n");
}

std::optional<std::string> AgentTestClient::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A line already buffered is returned before the socket is touched, so several lines from one
    // recv come out one per call.
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (eof_) return std::nullopt;
    // The time left is recomputed on each pass, so timeout bounds the whole call, not each poll; a
    // poll that fails or times out just loops back to this check.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // At end of stream or a failed recv, later passes still return complete buffered lines;
    // trailing text without a newline is never returned.
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<json> AgentTestClient::read_json(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  if (!line) return std::nullopt;
  auto parsed = parse_json(*line);
  // A line that is not JSON is consumed and reported as empty, the same as a time-out.
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

json AgentTestClient::call(const std::string& method, const json& params, const json& id) {
  // A null json stands for both a failed send and a missing answer; callers check for a result
  // member.
  if (!send_call(method, params, id)) return json();
  // An answer may wait for a real engine under the sanitizers on a loaded
  // machine: the bound is generous, and a prompt answer ends the wait at once.
  auto answer = read_json(std::chrono::minutes(2));
  return answer ? *answer : json();
}

bool AgentTestClient::closed_without_data(std::chrono::milliseconds timeout) {
  // Bytes already buffered count as data.
  if (!pending_.empty()) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // One byte decides: end of stream or an error means closed, and a byte means data arrived.
    const ssize_t n = ::recv(fd_.get(), &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n <= 0;
  }
}

// Half-closes the connection: the server sees the end of its input while replies can still be
// read.
void AgentTestClient::shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }

json client_identity() { return json{{"product_id", kTrustedAgentProductId}, {"name", "test agent"}}; }

json hello_params() { return json{{"protocol_versions", json::array({"1.0"})}, {"client", client_identity()}}; }

// Pairing starts at the current time. Its request file, named after the request id in the pairing
// folder, holds the challenge id and code that session.open must send back; a failure at any step
// gives nullopt.
std::optional<OpenedTestSession> pair_and_open(AgentState& state, AgentTestClient& client) {
  auto ticket = start_pairing(state, unix_now());
  if (!ticket) return std::nullopt;
  const auto file = std::filesystem::path(pairing_request_dir()) / (ticket->request_id + ".json");
  auto request = parse_json(read_file(file));
  if (!request) return std::nullopt;
  const json answer = client.call("session.open", {{"protocol_version", "1.0"},
                                                   {"challenge_id", (*request)["challenge_id"]},
                                                   {"challenge_response", (*request)["code"]},
                                                   {"client", client_identity()}});
  if (!answer.contains("result")) return std::nullopt;
  const json& result = answer["result"];
  return OpenedTestSession{result["session_id"].get<std::string>(), result["resume_token"].get<std::string>(),
                           result["expires_at"].get<int64_t>()};
}

// dir_ is declared before runtime_dir_, so the folder exists when XDG_RUNTIME_DIR is pointed at
// it; mode 0700 leaves it to the owner alone.
PrivateRuntime::PrivateRuntime() : runtime_dir_("XDG_RUNTIME_DIR", dir_.path().string()) {
  ::chmod(dir_.path().c_str(), 0700);
}

AgentServerFixture::AgentServerFixture() {
  // The engine path names no file in the folder, and the database goes under data in the private
  // folder.
  auto state = open_agent_state((runtime_.temp() / "no-engine").string(), runtime_.temp().path().string(),
                                (runtime_.temp() / "data" / "jobs.sqlite3").string(), std::make_shared<NullJobHost>());
  // Any failing step throws, so a test that uses the fixture fails at construction.
  if (!state) throw std::runtime_error(state.error());
  state_ = *state;
  if (!install_account_host(*state_, std::make_shared<NullAccountHost>())) throw std::runtime_error("account host");
  auto started = start_agent_pipe_server(state_);
  if (!started) throw std::runtime_error(started.error());
  socket_path_ = *started;
}

// Uses the default 10 s patience and throws when no connection is made.
AgentTestClient AgentServerFixture::connect() {
  auto client = AgentTestClient::connect(socket_path_);
  if (!client) throw std::runtime_error("cannot connect to " + socket_path_);
  return std::move(*client);
}

}  // namespace yelt::testing
