// One agent's whole road through the program as it starts: the start-up's own
// job store, account state, hosts and socket, the real engine, the desktop
// commands the user answers with, and an agent that only speaks on the socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "agent_api/methods/access/agent_endpoint.h"
#include "agent_api/server/agent_server.h"
#include "agent_test_client.h"
#include "auth/auth_state.h"
#include "common/clock.h"
#include "common/sqlite_db.h"
#include "jobs/artifacts/artifact_registry.h"
#include "shell/command_dispatch.h"
#include "shell/startup/setup_app.h"
#include "support/polling.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;
using testing::AgentTestClient;

// A one-triangle mesh the real engine turns into a glb.
constexpr const char* kTriangleObj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    data_env_.emplace("XDG_DATA_HOME", (dir_ / "data").string());
    runtime_env_.emplace("XDG_RUNTIME_DIR", (dir_ / "run").string());
    engine_env_.emplace("YELT_CLI_BIN", YELT_REAL_ENGINE);
  }

  void TearDown() override {
    if (state_) on_run_event(state_, RunEvent::kExit);
  }

  // A desktop command as the window's bridge sends it, waited for.
  CommandAnswer desktop(const std::string& name, const json& args) {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<CommandAnswer> answer;
    const bool handled = dispatch_command(name, args, CommandHost{state_, nullptr}, [&](CommandAnswer a) {
      std::lock_guard lock(mutex);
      answer = std::move(a);
      cv.notify_all();
    });
    EXPECT_TRUE(handled) << name;
    if (!handled) return CommandAnswer{false, "", "not handled"};
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answer.has_value(); })) << name;
    return answer.value_or(CommandAnswer{false, "", "no answer"});
  }

  json desktop_value(const std::string& name, const json& args) {
    const CommandAnswer a = desktop(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.error;
    auto value = parse_json(a.json_text);
    EXPECT_TRUE(value) << name << ": " << a.json_text;
    return value ? *value : json();
  }

  json call(AgentTestClient& client, const std::string& method, json params) {
    params["protocol_version"] = "1.0";
    params["session_id"] = session_id_;
    const json answer = client.call(method, params, ++next_id_);
    EXPECT_TRUE(answer.contains("result")) << method << ": " << answer;
    return answer.contains("result") ? answer["result"] : json();
  }

  testing::TempDir dir_;
  std::optional<testing::ScopedEnv> data_env_, runtime_env_, engine_env_;
  std::shared_ptr<AppState> state_;
  std::string session_id_;
  int next_id_ = 0;
};

TEST_F(AgentEndToEnd, PairingToExportOverTheSocket) {
  const fs::path work = fs::canonical(dir_.path());
  fs::create_directories(work / "in");
  testing::write_file(work / "in" / "tri.obj", kTriangleObj);
  fs::create_directories(work / "out");

  auto app = setup_app();
  ASSERT_TRUE(app) << app.error();
  state_ = *app;

  // Pairing: the desktop starts it, the agent reads the code from the pairing file.
  const json ticket = desktop_value("agent_pairing_start", json::object());
  const json info = desktop_value("agent_connection_info", json::object());
  auto connected = AgentTestClient::connect(info["socket_path"].get<std::string>());
  ASSERT_TRUE(connected);
  AgentTestClient& agent = *connected;
  const fs::path request_file = fs::path(pairing_request_dir()) / (ticket["request_id"].get<std::string>() + ".json");
  auto request = parse_json(testing::read_file(request_file));
  ASSERT_TRUE(request) << request_file;
  const json opened = agent.call("session.open", {{"protocol_version", "1.0"},
                                                  {"challenge_id", (*request)["challenge_id"]},
                                                  {"challenge_response", (*request)["code"]},
                                                  {"client", testing::client_identity()}});
  ASSERT_TRUE(opened.contains("result")) << opened;
  session_id_ = opened["result"]["session_id"];

  // The user grants the input file and the output folder from the desktop.
  const json input_scope = desktop_value("agent_scope_open", {{"path", (work / "in" / "tri.obj").string()}});
  const json output_scope = desktop_value("agent_output_scope_open", {{"path", (work / "out" / "tri.glb").string()}});
  ASSERT_TRUE(input_scope.contains("scope_id")) << input_scope;
  ASSERT_TRUE(output_scope.contains("scope_id")) << output_scope;

  const json probe = call(agent, "converter.input.probe", {{"scope_id", input_scope["scope_id"]}, {"path", "tri.obj"}});
  EXPECT_EQ(probe["path"], "tri.obj") << probe;
  EXPECT_TRUE(probe["probe"].is_object()) << probe;

  const json plan = call(agent, "converter.plan.create",
                         {{"input", "tri.obj"},
                          {"output", "tri.glb"},
                          {"input_scope_id", input_scope["scope_id"]},
                          {"output_scope_id", output_scope["scope_id"]},
                          {"src_format", "obj"},
                          {"dst_format", "glb"},
                          {"params", json::object()}});
  ASSERT_TRUE(plan.contains("plan_id")) << plan;
  const json decided = desktop_value("agent_decide_plan", {{"planId", plan["plan_id"]}, {"decision", "approved"}});
  EXPECT_FALSE(decided.is_null());

  const json submit_params = {
      {"plan_id", plan["plan_id"]}, {"approval_id", plan["approval_id"]}, {"idempotency_key", "first-run"}};
  const json submitted = call(agent, "converter.job.submit", submit_params);
  ASSERT_TRUE(submitted.contains("job_id")) << submitted;
  const std::string job_id = submitted["job_id"];
  const json replay = call(agent, "converter.job.submit", submit_params);
  EXPECT_EQ(replay, json({{"idempotent_replay", true}, {"job_id", job_id}, {"status", "accepted"}}));

  // Follow the job's events until it is ready.
  const json sub = call(agent, "events.subscribe", {{"topics", {"converter.job.event"}}});
  ASSERT_TRUE(sub.contains("subscription_id")) << sub;
  std::string status;
  for (int round = 0; round < 60 && status != "ready" && status != "failed"; ++round) {
    const json next = call(agent, "events.next", {{"subscription_id", sub["subscription_id"]}, {"wait_ms", 2000}});
    for (const json& item : next.value("items", json::array())) {
      EXPECT_EQ(item["job_id"], job_id) << item;
      status = item["job"].value("status", status);
    }
  }
  ASSERT_EQ(status, "ready");

  const json job = call(agent, "converter.job.get", {{"job_id", job_id}});
  EXPECT_EQ(job["status"], "ready") << job;
  EXPECT_EQ(job["input_name"], "tri.obj") << job;
  const json listed = call(agent, "converter.job.list", json::object());
  ASSERT_EQ(listed["items"].size(), 1u) << listed;
  EXPECT_EQ(listed["items"][0]["job_id"], job_id);
  const json report = call(agent, "converter.report.get", {{"job_id", job_id}});
  ASSERT_EQ(report["items"].size(), 1u) << report;
  const json artifact = call(agent, "converter.artifact.get", {{"job_id", job_id}});
  EXPECT_TRUE(artifact["name"].is_string() && artifact["name"].get<std::string>().ends_with(".glb")) << artifact;
  EXPECT_GT(artifact["size_bytes"].get<int64_t>(), 0) << artifact;
  for (const json& answer : {job, listed, report, artifact}) {
    EXPECT_EQ(to_json_text(answer).find(work.string()), std::string::npos) << "no full path: " << answer;
  }

  // The user signs in; the agent prepares and executes the export into a new name.
  SessionValues session;
  session.subject_id = "user-42";
  session.username = "li";
  session.display_name = "李雷";
  session.expires_at = unix_now() + 3600;
  ASSERT_TRUE(write_session_fields(*state_->auth_state, session).ok());
  const json export_target = {{"job_id", job_id},
                              {"destination_scope_id", output_scope["scope_id"]},
                              {"destination", "exported.glb"}};
  const json prepared = call(agent, "converter.export.prepare", export_target);
  EXPECT_EQ(prepared["requires_auth"], false) << prepared;
  EXPECT_EQ(prepared["destination_name"], "exported.glb") << prepared;
  json execute_params = export_target;
  execute_params["consent"] = true;
  const json exported = call(agent, "converter.export.execute", execute_params);
  EXPECT_EQ(exported["status"], "exported") << exported;
  EXPECT_EQ(exported["destination_name"], "exported.glb") << exported;
  EXPECT_FALSE(exported.contains("destination")) << exported;
  const json export_status = call(agent, "converter.export.get", {{"job_id", job_id}});
  EXPECT_EQ(export_status["status"], "exported") << export_status;
  EXPECT_EQ(export_status["export_id"], exported["export_id"]) << export_status;

  // The exported file is the private artifact, byte for byte: its digest over
  // the one member, as registered, matches the copy's.
  auto db = Database::open((dir_ / "data" / "com.yelt.converter" / "jobs.sqlite3").string());
  ASSERT_TRUE(db) << db.error();
  auto stmt = db->prepare(
      "SELECT a.sha256,m.relative_path FROM artifacts a JOIN artifact_members m ON m.artifact_id=a.artifact_id "
      "WHERE a.job_id=?1 AND a.state='ready'");
  ASSERT_TRUE(stmt) << stmt.error();
  stmt->bind(1, job_id);
  auto row = stmt->step();
  ASSERT_TRUE(row && *row) << "one ready artifact with its member";
  auto artifact_sha = stmt->text(0);
  auto member_path = stmt->text(1);
  ASSERT_TRUE(artifact_sha && member_path);
  auto more = stmt->step();
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more) << "a single-file artifact has one member";
  auto copy = sha256_file(work / "out" / "exported.glb");
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(artifact_digest({ArtifactMember{*member_path, copy->sha256, copy->size_bytes}}), *artifact_sha);
}

}  // namespace
}  // namespace yelt
