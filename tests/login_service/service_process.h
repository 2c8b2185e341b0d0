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

// A program that announces where it listens in its first line on standard
// output; stopped with SIGTERM when the object ends.
class AnnouncingProcess {
 public:
  // Starts `program` with `args` and waits for a line matching `announcement`,
  // whose first group becomes `announced()`.
  AnnouncingProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::string& announcement);
  ~AnnouncingProcess();
  AnnouncingProcess(const AnnouncingProcess&) = delete;
  AnnouncingProcess& operator=(const AnnouncingProcess&) = delete;

  const std::string& announced() const { return announced_; }
  pid_t pid() const { return child_.pid(); }
  std::string log() const;  // standard error so far
  ExitStatus stop();

 private:
  TempDir dir_;
  ChildProcess child_;
  std::string announced_;
};

class LoginServiceProcess {
 public:
  // `extra_args` go after the service's own --state-dir; `state_dir` keeps the
  // sessions of an earlier run.
  explicit LoginServiceProcess(std::vector<std::string> extra_args = {},
                               std::optional<std::filesystem::path> state_dir = std::nullopt);
  LoginServiceProcess(const LoginServiceProcess&) = delete;
  LoginServiceProcess& operator=(const LoginServiceProcess&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  pid_t pid() const { return process_.pid(); }
  std::filesystem::path database_path() const { return state_dir_ / "sessions.sqlite3"; }
  // Standard error so far: the service's log.
  std::string log() const { return process_.log(); }
  // SIGTERM, then waits; the exit status.
  ExitStatus stop() { return process_.stop(); }

 private:
  TempDir dir_;
  std::filesystem::path state_dir_;
  AnnouncingProcess process_;
  int port_ = 0;
};

// A port of 127.0.0.1 that was free a moment ago, for a service that must
// know its own address before it starts.
int free_loopback_port();

// The digests and expiry times of the stored sessions, ordered, as one text.
std::string stored_sessions(const std::filesystem::path& database);
// Runs SQL on the service's database from outside, as time passing would.
void run_sql(const std::filesystem::path& database, const std::string& sql);

}  // namespace yelt::testing
