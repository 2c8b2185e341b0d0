// A small agent for tests: connects to the real socket, sends raw bytes or
// calls, reads lines with a time-out, pairs through the real pairing file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent_api/methods/access/agent_hosts.h"
#include "agent_api/methods/access/agent_state.h"
#include "common/json_io.h"
#include "common/unique_fd.h"
#include "support/null_agent_hosts.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace yelt::testing {

using namespace std::chrono_literals;

class AgentTestClient {
 public:
  // Retries until the server accepts or `patience` runs out.
  static std::optional<AgentTestClient> connect(const std::string& socket_path,
                                                std::chrono::milliseconds patience = 10s);


  bool send_raw(const std::string& bytes);
  // Sends one request line.
  bool send_call(const std::string& method, const json& params, const json& id = 1);
  // One line without its newline; empty at end of stream or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
  std::optional<json> read_json(std::chrono::milliseconds timeout = 10s);
  // Sends a call and reads its response.
  json call(const std::string& method, const json& params, const json& id = 1);
  // True when the server closes the connection within `timeout` without another byte.
  bool closed_without_data(std::chrono::milliseconds timeout = 10s);
  void shutdown_write();
  int fd() const { return fd_.get(); }

 private:
  explicit AgentTestClient(int fd) : fd_(fd) {}
  UniqueFd fd_;
  std::string pending_;
  bool eof_ = false;
};

json client_identity();
json hello_params();

struct OpenedTestSession {
  std::string session_id;
  std::string resume_token;
  int64_t expires_at = 0;
};

// Starts a pairing on the state, reads its request file from the private
// folder and answers the challenge with session.open on `client`.
std::optional<OpenedTestSession> pair_and_open(AgentState& state, AgentTestClient& client);

// A private runtime folder for this test process, so servers of parallel tests never meet.
class PrivateRuntime {
 public:
  PrivateRuntime();
  const TempDir& temp() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv runtime_dir_;
};

// Agent state on a fresh database with null hosts, and a running server.
class AgentServerFixture {
 public:
  // `sessionless_limit`: how long the server keeps a connection without a session.
  explicit AgentServerFixture(std::chrono::milliseconds sessionless_limit = std::chrono::milliseconds(30'000));
  AgentState& state() { return *state_; }
  const std::string& socket_path() const { return socket_path_; }
  AgentTestClient connect();

 private:
  PrivateRuntime runtime_;
  std::shared_ptr<AgentState> state_;
  std::string socket_path_;
};

}  // namespace yelt::testing
