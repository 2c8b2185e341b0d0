// The program as it starts, driven like a user and a paired agent would: the
// start-up's own job store, account state, hosts and socket, the real engine,
// desktop commands as the window's bridge sends them, and an agent that only
// speaks on the socket.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent_test_client.h"
#include "common/json_io.h"
#include "shell/command_dispatch.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace yelt::testing {

// A one-triangle mesh the real engine turns into a glb.
inline constexpr const char* kTriangleObj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

class AgentProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the program's start-up; the data folder and the private runtime
  // folder live in this test's own folder.
  void start_program();
  // Pairs a new agent on the socket and opens its session.
  void pair_agent();

  // A desktop command as the window's bridge sends it, waited for.
  CommandAnswer desktop(const std::string& name, const json& args);
  json desktop_value(const std::string& name, const json& args);

  // The agent's whole answer (result or error) to a session method.
  json answer(const std::string& method, json params);
  // The result member; a test failure when it is an error.
  json call(const std::string& method, json params);
  // The error's code (its "message"), or "ok".
  static std::string code_of(const json& answer);

  // The program's data folder, where jobs.sqlite3 lives.
  std::filesystem::path data_folder() const;
  // The answer of converter.plan.create for `input` (in `input_scope`) to `output` (in `output_scope`).
  json create_plan(const json& input_scope, const std::string& input, const json& output_scope,
                   const std::string& output, const std::string& src, const std::string& dst);
  // Such a plan, approved on the desktop and submitted; answers the job id.
  std::string submit_conversion(const json& input_scope, const std::string& input, const json& output_scope,
                                const std::string& output, const std::string& src, const std::string& dst);
  // Follows the job's events until it ends; answers its last status.
  std::string wait_for_job(const std::string& job_id);
  // Signs in an account directly in the account state.
  void sign_in();

  TempDir dir_;
  std::filesystem::path work_;
  std::optional<ScopedEnv> data_env_, runtime_env_, engine_env_;
  std::shared_ptr<AppState> state_;
  std::optional<AgentTestClient> agent_;
  std::string session_id_;
  int next_id_ = 0;
};

}  // namespace yelt::testing
