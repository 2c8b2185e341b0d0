// The desktop commands against real parts: a job store on jobs.sqlite3 in a
// fresh folder whose engine is the test engine, an account state, the agent
// state on the same database, and scripted file dialogs.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_api/methods/access/agent_hosts.h"
#include "agent_api/methods/access/agent_state.h"
#include "auth/auth_state.h"
#include "common/json_io.h"
#include "common/sqlite_db.h"
#include "jobs/store/job_store.h"
#include "shell/command_dispatch.h"
#include "support/null_agent_hosts.h"
#include "support/polling.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace yelt::testing {

// Answers dialogs from a script in order and records what was asked. With
// `hold`, each dialog stays open until `release`.
class ScriptedDialogs : public FileDialogs {
 public:
  std::optional<std::string> show(const FileDialogRequest& request) override;

  void answer(std::optional<std::string> location);
  void fault(std::string what);  // the next dialog throws
  void hold();
  void release();
  std::vector<FileDialogRequest> requests() const;
  size_t open_now() const;

 private:
  struct Step {
    std::optional<std::string> location;
    std::optional<std::string> fault;
  };
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> script_;
  std::vector<FileDialogRequest> requests_;
  bool held_ = false;
  size_t open_ = 0;
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Dispatches and waits for the answer; fails the test when the name was not handled.
  CommandAnswer call(const std::string& name, const json& args = json::object());
  // Dispatches without waiting; the answer lands in the returned slot.
  struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<CommandAnswer> answer;
    int answers = 0;
  };
  std::shared_ptr<Pending> start(const std::string& name, const json& args);
  CommandAnswer wait(const std::shared_ptr<Pending>& pending);

  void sign_in(int64_t expires_in = 3600, std::optional<std::string> refresh_token = std::nullopt);
  // A job row as an earlier run would have left it.
  void insert_job(const std::string& id, const std::string& status, int64_t created_at,
                  const std::string& input = "/in/city.obj");
  int64_t count(const std::string& sql);
  // Polls get_job until the job has a terminal status.
  json wait_for_end(const std::string& job_id);

  std::string broker_url = "http://127.0.0.1:9";
  TempDir dir;
  TempDir runtime;
  std::optional<ScopedEnv> runtime_env;
  std::shared_ptr<JobStore> store;
  std::shared_ptr<AuthState> auth;
  std::shared_ptr<AgentState> agent;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  CommandHost host;
  Database raw;
};

}  // namespace yelt::testing
