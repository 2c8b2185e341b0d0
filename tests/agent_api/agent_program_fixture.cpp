/*
 * Runs the whole program as setup_app builds it, with its data folder, runtime folder and engine
 * pointed into the test's temporary folder by environment variables set in SetUp. Tests call
 * start_program and then pair_agent: a desktop command starts a pairing, and the agent client
 * connects to the socket the program names, reads the challenge from the pairing file and opens a
 * session. After that, desktop commands go through dispatch_command and are awaited, while agent
 * requests travel over the socket with the paired session. submit_conversion and wait_for_job
 * chain plan creation, desktop approval, submit and the job's events until a final status.
 */
#include "agent_program_fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent_api/methods/access/agent_endpoint.h"
#include "auth/auth_state.h"
#include "common/clock.h"
#include "shell/startup/setup_app.h"

namespace yelt::testing {

namespace fs = std::filesystem;

void AgentProgramTest::SetUp() {
  work_ = fs::canonical(dir_.path());
  fs::create_directories(work_ / "data");
  // The runtime folder is made private (0700), as the XDG base directory rules ask of it.
  fs::create_directories(work_ / "run");
  ::chmod((work_ / "run").c_str(), 0700);
  // Set before start_program, so the program finds its data under work_/data and its runtime
  // folder under work_/run.
  data_env_.emplace("XDG_DATA_HOME", (work_ / "data").string());
  runtime_env_.emplace("XDG_RUNTIME_DIR", (work_ / "run").string());
  // The real engine, unlike the host fixture's script.
  engine_env_.emplace("YELT_CLI_BIN", YELT_REAL_ENGINE);
}

void AgentProgramTest::TearDown() {
  // state_ is empty when start_program was never called or failed.
  if (state_) on_run_event(state_, RunEvent::kExit);
}

void AgentProgramTest::start_program() {
  auto app = setup_app();
  ASSERT_TRUE(app) << app.error();
  state_ = *app;
}

// Lies under the XDG_DATA_HOME set in SetUp.
fs::path AgentProgramTest::data_folder() const { return work_ / "data" / "com.yelt.converter"; }

void AgentProgramTest::pair_agent() {
  // The desktop starts the pairing; the agent reads the code from the pairing file.
  const json ticket = desktop_value("agent_pairing_start", json::object());
  const json info = desktop_value("agent_connection_info", json::object());
  agent_ = AgentTestClient::connect(info["socket_path"].get<std::string>());
  ASSERT_TRUE(agent_);
  // The pairing file is named by the ticket's request_id and holds the challenge_id and code that
  // answer the challenge.
  const fs::path request_file = fs::path(pairing_request_dir()) / (ticket["request_id"].get<std::string>() + ".json");
  auto request = parse_json(read_file(request_file));
  ASSERT_TRUE(request) << request_file;
  const json opened = agent_->call("session.open", {{"protocol_version", "1.0"},
                                                    {"challenge_id", (*request)["challenge_id"]},
                                                    {"challenge_response", (*request)["code"]},
                                                    {"client", client_identity()}});
  ASSERT_TRUE(opened.contains("result")) << opened;
  // Every later agent request made through answer carries this session id.
  session_id_ = opened["result"]["session_id"];
}

CommandAnswer AgentProgramTest::desktop(const std::string& name, const json& args) {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<CommandAnswer> answer;
  // The answer arrives through the callback, possibly on another thread, so it is handed over
  // under the mutex and signalled.
  const bool handled = dispatch_command(name, args, CommandHost{state_, nullptr}, [&](CommandAnswer a) {
    std::lock_guard lock(mutex);
    answer = std::move(a);
    cv.notify_all();
  });
  EXPECT_TRUE(handled) << name;
  if (!handled) return CommandAnswer{false, "", "not handled"};
  std::unique_lock lock(mutex);
  // Waits at most 60 s; an unhandled command or a timeout gives a failed answer with its own error
  // text.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answer.has_value(); })) << name;
  return answer.value_or(CommandAnswer{false, "", "no answer"});
}

json AgentProgramTest::desktop_value(const std::string& name, const json& args) {
  const CommandAnswer a = desktop(name, args);
  EXPECT_TRUE(a.ok) << name << ": " << a.error;
  auto value = parse_json(a.json_text);
  EXPECT_TRUE(value) << name << ": " << a.json_text;
  return value ? *value : json();
}

json AgentProgramTest::answer(const std::string& method, json params) {
  params["protocol_version"] = "1.0";
  params["session_id"] = session_id_;
  // next_id_ goes up by one for each request, so each request has its own id.
  return agent_->call(method, params, ++next_id_);
}

json AgentProgramTest::call(const std::string& method, json params) {
  const json a = answer(method, std::move(params));
  EXPECT_TRUE(a.contains("result")) << method << ": " << a;
  // Gives null json when the answer has no result, after a recorded failure.
  return a.contains("result") ? a["result"] : json();
}

std::string AgentProgramTest::code_of(const json& answer) {
  if (answer.contains("result")) return "ok";
  if (!answer.contains("error")) return "no answer";
  // The error's message stands as the code, e.g. agent.scope.root_unavailable; an answer with
  // neither result nor error gives no answer.
  return answer["error"].value("message", "no code");
}

json AgentProgramTest::create_plan(const json& input_scope, const std::string& input, const json& output_scope,
                                   const std::string& output, const std::string& src, const std::string& dst) {
  return answer("converter.plan.create", {{"input", input},
                                          {"output", output},
                                          {"input_scope_id", input_scope["scope_id"]},
                                          {"output_scope_id", output_scope["scope_id"]},
                                          {"src_format", src},
                                          {"dst_format", dst},
                                          {"params", json::object()}});
}

std::string AgentProgramTest::submit_conversion(const json& input_scope, const std::string& input,
                                                const json& output_scope, const std::string& output,
                                                const std::string& src, const std::string& dst) {
  const json plan = create_plan(input_scope, input, output_scope, output, src, dst).value("result", json::object());
  EXPECT_TRUE(plan.contains("plan_id")) << plan;
  if (!plan.contains("plan_id")) return {};
  // Approval goes through the desktop command, whose args use planId; the key takes the next
  // request number, so it differs from every earlier key made here.
  desktop_value("agent_decide_plan", {{"planId", plan["plan_id"]}, {"decision", "approved"}});
  const json submitted = call("converter.job.submit", {{"plan_id", plan["plan_id"]},
                                                       {"approval_id", plan["approval_id"]},
                                                       {"idempotency_key", "key-" + std::to_string(++next_id_)}});
  EXPECT_TRUE(submitted.contains("job_id")) << submitted;
  // Gives an empty string when the submit answered no job_id.
  return submitted.value("job_id", "");
}

std::string AgentProgramTest::wait_for_job(const std::string& job_id) {
  // Subscribes anew to job events on each call.
  const json sub = call("events.subscribe", {{"topics", {"converter.job.event"}}});
  std::string status;
  // At most 60 rounds, each waiting up to 2000 ms, about two minutes in all; the last status seen
  // for this job is kept, and the loop ends at ready, failed or cancelled.
  for (int round = 0; round < 60; ++round) {
    const json next = call("events.next", {{"subscription_id", sub["subscription_id"]}, {"wait_ms", 2000}});
    for (const json& item : next.value("items", json::array())) {
      if (item["job_id"] == job_id) status = item["job"].value("status", status);
    }
    if (status == "ready" || status == "failed" || status == "cancelled") break;
  }
  // May give a non-final status, or an empty string when no event for the job came in time.
  return status;
}

void AgentProgramTest::sign_in() {
  SessionValues session;
  session.subject_id = "user-42";
  session.username = "li";
  session.display_name = "李雷";
  // The session expires an hour after now.
  session.expires_at = unix_now() + 3600;
  ASSERT_TRUE(write_session_fields(*state_->auth_state, session).ok());
}

}  // namespace yelt::testing
