// The real yelt-login-service, started by a test on a free loopback port with
// a session folder of its own, and stopped with SIGTERM when the test ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite_db.h"
#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace yelt::testing {

class LoginServiceProcess {
 public:
  // `extra_args` go after the service's own --state-dir; `state_dir` keeps the
  // sessions of an earlier run.
  explicit LoginServiceProcess(std::vector<std::string> extra_args = {},
                               std::optional<std::filesystem::path> state_dir = std::nullopt);
  ~LoginServiceProcess();
  LoginServiceProcess(const LoginServiceProcess&) = delete;
  LoginServiceProcess& operator=(const LoginServiceProcess&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  std::filesystem::path database_path() const { return state_dir_ / "sessions.sqlite3"; }
  // Standard error so far: the service's log.
  std::string log() const;
  // SIGTERM, then waits; the exit status.
  ExitStatus stop();

 private:
  TempDir dir_;
  std::filesystem::path state_dir_;
  ChildProcess child_;
  int port_ = 0;
};

// The digests and expiry times of the stored sessions, ordered, as one text.
std::string stored_sessions(const std::filesystem::path& database);
// Runs SQL on the service's database from outside, as time passing would.
void run_sql(const std::filesystem::path& database, const std::string& sql);

}  // namespace yelt::testing
