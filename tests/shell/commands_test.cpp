// Every wired desktop command through dispatch_command against a real job
// store, account state and agent state, with the exact answers.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <fstream>
#include <thread>

#include "agent_api/methods/access/agent_endpoint.h"
#include "agent_api/methods/access/path_scopes.h"
#include "auth/auth_test_support.h"
#include "auth/browser_login.h"
#include "auth/fake_login_service.h"
#include "auth/login_config.h"
#include "common/clock.h"
#include "jobs/runs/job_submission.h"
#include "shell/command_fixture.h"
#include "shell/file_dialog_requests.h"

namespace yelt {
namespace {
namespace fs = std::filesystem;
using testing::FakeOpener;
using testing::ScopedEnv;

// These are the exact texts the job commands answer for the rows inserted below. Keys follow the
// record's fixed order, and the times of a job that never started are null.
constexpr const char* kJobA =
    R"({"job_id":"job-a","input":"/in/city.obj","to":"glb","format":"obj","overwrite":false,"status":"failed",)"
    R"("progress":12.5,"message":"m","attempts":1,"stdout":"","stderr":"","created_at":100,"started_at":null,)"
    R"("finished_at":null})";
constexpr const char* kJobB =
    R"({"job_id":"job-b","input":"/in/city.obj","to":"glb","format":"obj","overwrite":false,"status":"ready",)"
    R"("progress":12.5,"message":"m","attempts":1,"stdout":"","stderr":"","created_at":200,"started_at":null,)"
    R"("finished_at":null})";

// Members used below, such as dir, raw, host, store, agent, auth and dialogs, and the helpers
// call, start, wait, insert_job and sign_in, come from testing::CommandTest.
class Commands : public testing::CommandTest {
 protected:
  // A ready job with one recorded export of a file that exists; answers that file.
  fs::path add_exported_job(const std::string& job_id) {
    // The export row needs a ready job to refer to.
    insert_job(job_id, "ready", 200);
    // The file exists on disk; the reveal tests compare the folder the opener receives with this
    // path's parent.
    const auto shown = dir / "out" / "city.glb";
    testing::write_file(shown, "glb");
    // The export event goes straight in with SQL rather than through export_artifact. Its
    // 'exported' status is what reveal_exported_output finds.
    EXPECT_TRUE(raw.exec("INSERT INTO export_events VALUES ('export-1','" + job_id + "','u','" + shown.string() +
                         "','exported','',5,5)")
                    .ok());
    return shown;
  }
};

// A main-thread command calls the answer callback inside dispatch_command, so the answer is
// already set when dispatch returns.
TEST_F(Commands, MainThreadCommandsAnswerBeforeReturning) {
  // job-a (created at 100) is older than job-b (200), which is why listings put kJobB first.
  insert_job("job-a", "failed", 100);
  insert_job("job-b", "ready", 200);
  struct Case {
    const char* name;
    json args;
    bool ok;
    std::string text;
  } cases[] = {
      {"get_job", {{"jobId", "job-a"}}, true, kJobA},
      {"get_job", {{"jobId", "job-none"}}, true, "null"},
      // Keys the command does not read are ignored.
      {"get_job", {{"jobId", "job-a"}, {"request", {{"input", 1}}}}, true, kJobA},
      {"list_jobs", json::object(), true, std::string("[") + kJobB + "," + kJobA + "]"},
      {"list_jobs", {{"limit", nullptr}}, true, std::string("[") + kJobB + "," + kJobA + "]"},
      {"list_jobs", {{"limit", 0}}, true, std::string("[") + kJobB + "]"},
      {"list_jobs", {{"limit", -5}}, true, std::string("[") + kJobB + "]"},
      {"cancel_job", {{"jobId", "job-a"}}, true, "false"},
      {"cancel_job", {{"jobId", "job-none"}}, true, "false"},
      {"retry_job", {{"jobId", "job-none"}}, true, "null"},
      {"retry_job", {{"jobId", "job-b"}}, true, kJobB},  // a ready job is answered unchanged
      {"auth_config", json::object(), true, to_json_text(auth_config(*auth))},
      {"auth_dev_login", {{"subjectId", "dev"}}, false, "development login is disabled"},
      {"agent_connection_info", {{"ignored", true}}, true,
       R"({"max_frame_bytes":1048576,"protocol_version":"1.0","server_product_id":"com.yelt.converter",)"
       R"("socket_path":")" + agent_socket_path() + R"(","transport":"named_pipe_pending"})"},
      {"agent_scope_open", {{"path", "/no-such-folder"}}, false, "inspect scope path: No such file or directory"},
      {"agent_output_scope_open", {{"path", "/no-such-folder/out.glb"}}, false,
       "inspect scope path: No such file or directory"},
  };
  // The cases show that a null limit means the default, that 0 and -5 are raised to one row, that
  // cancelling a failed or unknown job answers false, and that the scope commands' errors carry
  // the OS error text.
  for (const auto& c : cases) {
    std::optional<CommandAnswer> answer;
    ASSERT_TRUE(dispatch_command(c.name, c.args, host, [&](CommandAnswer a) { answer = std::move(a); })) << c.name;
    // A command that answers later would return true with the answer still empty and fail here.
    ASSERT_TRUE(answer) << c.name << " did not answer before returning";
    EXPECT_EQ(answer->ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(answer->ok ? answer->json_text : answer->error, c.text) << c.name << " " << c.args;
  }
  // None of the cases added or removed a job: retrying a ready job and cancelling do not create
  // rows.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 2);
}

// The redirect URI comes from the environment, and broker_url from the fixture. The other members
// are fixed, and keys are written in sorted order.
TEST_F(Commands, AuthConfigAnswersTheLoginDescription) {
  // Nothing connects to this address; it is only echoed back in redirect_uri.
  ScopedEnv redirect("YELT_AUTH_REDIRECT_URI", "http://127.0.0.1:1/cb");
  const CommandAnswer a = call("auth_config");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.json_text, R"({"broker_url":")" + broker_url +
                             R"(","desktop_callback":"loopback_one_time_handoff","enabled":true,)"
                             R"("mode":"authorization_code_pkce","redirect_uri":"http://127.0.0.1:1/cb",)"
                             R"("refresh_path":"/desktop/session/refresh","revoke_path":"/desktop/session/revoke",)"
                             R"("session_mode":"opaque_server_session"})");
}

TEST_F(Commands, ListingsAreClamped) {
  // 205 failed jobs created at times 1000 to 1204, so job-1204 is the newest and comes first in
  // every listing.
  for (int i = 0; i < 205; ++i) insert_job("job-" + std::to_string(1000 + i), "failed", 1000 + i);
  struct Case {
    json args;
    size_t size;
  } cases[] = {{json::object(), 50}, {{{"limit", 1000}}, 200}, {{{"limit", 7}}, 7}, {{{"limit", 0}}, 1}};
  for (const auto& c : cases) {
    const CommandAnswer a = call("list_jobs", c.args);
    ASSERT_TRUE(a.ok) << a.error;
    auto parsed = parse_json(a.json_text);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), c.size) << c.args;
    // The newest comes first whatever the limit.
    EXPECT_EQ((*parsed)[0]["job_id"], "job-1204");
  }
  // The array is the records' own texts, newest first.
  const std::string prefix = "[" + call("get_job", {{"jobId", "job-1204"}}).json_text + "," +
                             call("get_job", {{"jobId", "job-1203"}}).json_text + ",";
  // rfind with position 0 checks a prefix: the listing starts with the two newest records, each
  // written exactly as get_job answers it.
  EXPECT_EQ(call("list_jobs").json_text.rfind(prefix, 0), 0u);
}

// A stored row that cannot be decoded makes the reading commands answer an error naming the
// column. The row's bytes are not replaced, unlike the record writers' handling of invalid UTF-8.
TEST_F(Commands, ARowTheStoreCannotReadIsAnErrorNotACrash) {
  insert_job("job-a", "failed", 100);
  // The CAST stores raw bytes in a text column, and the store's reader rejects them as invalid
  // UTF-8.
  ASSERT_TRUE(raw.exec("UPDATE jobs SET input=CAST(X'2F696EFF2E6F626A' AS TEXT) WHERE job_id='job-a'").ok());
  // Column 1 of a jobs row is input, as the error says.
  EXPECT_EQ(call("list_jobs").error, "invalid UTF-8 in column 1 (input)");
  EXPECT_EQ(call("get_job", {{"jobId", "job-a"}}).error, "invalid UTF-8 in column 1 (input)");
}

// Failures raised inside command bodies, here poisoned locks, reach the answer's error unchanged,
// with no command-name prefix.
TEST_F(Commands, BodyErrorsPassUnchanged) {
  insert_job("job-a", "running", 100);
  // A poisoned cancel registry makes cancel_job fail on its lock.
  store->cancel_registry->entries.poison_for_testing();
  EXPECT_EQ(call("cancel_job", {{"jobId", "job-a"}}).error, "cancel lock poisoned");
  // Both pairing commands use the same pairing state, so both report the same poisoning.
  agent->pairing_sessions.poison_for_testing();
  EXPECT_EQ(call("agent_pairing_start").error, "pairing state is poisoned");
  EXPECT_EQ(call("agent_connect_quillo").error, "pairing state is poisoned");

  // From here on, every command that reads or writes the jobs database answers the poisoned-lock
  // error, the export commands included.
  store->db.poison_for_testing();
  // Signed in, so the export command's answer cannot be the AUTH_REQUIRED error that a signed-out
  // export gets.
  sign_in();
  const json request = {{"input", "/in/a.obj"}, {"to", "glb"}};
  struct Case {
    const char* name;
    json args;
  } cases[] = {
      {"get_job", {{"jobId", "job-a"}}},
      {"list_jobs", json::object()},
      {"retry_job", {{"jobId", "job-a"}}},
      {"submit_conversion", {{"request", request}}},
      {"reveal_exported_output", {{"jobId", "job-a"}}},
      {"export_artifact", {{"request", {{"jobId", "job-a"}, {"destination", (dir / "out/a.glb").string()}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args).error, "jobs database lock poisoned") << c.name;
}

// Argument errors come in two forms. A missing key gives "command X missing required key K". A key
// that is present but of the wrong type or out of range gives "invalid args `K` for command `X`: "
// followed by the type checker's text. Key names are case-sensitive, so jobID counts as missing.
TEST_F(Commands, ArgumentErrorsNameTheCommandAndTheKey) {
  struct Case {
    const char* name;
    json args;
    std::string error;
  } cases[] = {
      {"get_job", json::object(), "command get_job missing required key jobId"},
      {"get_job", {{"jobId", 5}}, "invalid args `jobId` for command `get_job`: invalid type: integer `5`, expected a string"},
      {"get_job", {{"jobId", nullptr}}, "invalid args `jobId` for command `get_job`: invalid type: null, expected a string"},
      {"list_jobs", {{"limit", 2.5}},
       "invalid args `limit` for command `list_jobs`: invalid type: floating point `2.5`, expected i64"},
      {"list_jobs", {{"limit", "10"}}, "invalid args `limit` for command `list_jobs`: invalid type: string \"10\", expected i64"},
      {"list_jobs", {{"limit", 18446744073709551615ull}},
       "invalid args `limit` for command `list_jobs`: invalid value: integer `18446744073709551615`, expected i64"},
      {"retry_job", {{"jobID", "job-a"}}, "command retry_job missing required key jobId"},
      {"cancel_job", {{"jobId", true}}, "invalid args `jobId` for command `cancel_job`: invalid type: boolean `true`, expected a string"},
      {"reveal_exported_output", json::object(), "command reveal_exported_output missing required key jobId"},
      {"auth_dev_login", json::object(), "command auth_dev_login missing required key subjectId"},
      {"submit_conversion", json::object(), "command submit_conversion missing required key request"},
      {"submit_conversion", {{"request", {{"input", "/in/a.obj"}}}},
       "invalid args `request` for command `submit_conversion`: missing field `to`"},
      {"agent_scope_open", json::object(), "command agent_scope_open missing required key path"},
      {"agent_output_scope_open", {{"path", 1}},
       "invalid args `path` for command `agent_output_scope_open`: invalid type: integer `1`, expected a string"},
      {"run_conversion", {{"request", 5}},
       "invalid args `request` for command `run_conversion`: invalid type: integer `5`, expected struct ConversionRequest"},
      {"export_artifact", {{"request", {{"job_id", "job-a"}}}},
       "invalid args `request` for command `export_artifact`: missing field `destination`"},
      {"export_batch", json::object(), "command export_batch missing required key request"},
      {"pick_input_path", {{"directory", true}}, "command pick_input_path missing required key extensions"},
      {"pick_input_path", {{"directory", "true"}, {"extensions", json::array()}},
       "invalid args `directory` for command `pick_input_path`: invalid type: string \"true\", expected a boolean"},
      {"pick_input_path", {{"directory", false}, {"extensions", {"las", 3}}},
       "invalid args `extensions` for command `pick_input_path`: invalid type: integer `3`, expected a string"},
      // Read in order: the first bad argument is the one reported.
      {"pick_output_path", {{"batch", "x"}}, "command pick_output_path missing required key to"},
      {"pick_output_path", {{"to", "glb"}, {"batch", true}}, "command pick_output_path missing required key suggestedName"},
      {"pick_output_path", {{"to", "glb"}, {"suggestedName", "a"}, {"batch", "true"}},
       "invalid args `batch` for command `pick_output_path`: invalid type: string \"true\", expected a boolean"},
      {"pick_output_path", {{"to", "glb"}, {"suggestedName", "a"}, {"batch", false}, {"suggestedPath", 1}},
       "invalid args `suggestedPath` for command `pick_output_path`: invalid type: integer `1`, expected a string"},
      {"agent_decide_plan", json::object(), "command agent_decide_plan missing required key planId"},
      {"agent_decide_plan", {{"planId", "plan-1"}}, "command agent_decide_plan missing required key decision"},
  };
  // For the largest limit case, 18446744073709551615 is above the i64 maximum, so it is refused as
  // a value rather than clamped.
  for (const auto& c : cases) {
    const CommandAnswer a = call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name << " " << c.args;
    EXPECT_EQ(a.error, c.error) << c.name << " " << c.args;
  }
  // No body ran: no job, no dialog.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  // The dialog service recorded no request, so no picker got past its argument check.
  EXPECT_TRUE(dialogs->requests().empty());
}

// The whole path: a queued job runs, export is refused while signed out, succeeds for the
// signed-in subject and copies the job's output, and a second export to the same name fails inside
// a batch as a conflict.
TEST_F(Commands, ConvertThenExportForTheSignedInUser) {
  const std::string input = (dir / "in/city.obj").string();
  const CommandAnswer submitted =
      call("submit_conversion", {{"request",
                                  {{"input", input},
                                   {"to", "glb"},
                                   {"format", "obj"},
                                   {"params", {{"output", "file"}, {"output_content", "glb bytes"}}}}}});
  ASSERT_TRUE(submitted.ok) << submitted.error;
  // parse_ordered_json keeps key order, so the record's field order can be checked against the
  // fixed list below.
  auto record = parse_ordered_json(submitted.json_text);
  ASSERT_TRUE(record) << record.error();
  const std::string job_id = (*record)["job_id"];
  EXPECT_EQ((*record)["status"], "queued");
  EXPECT_EQ((*record)["input"], input);
  std::vector<std::string> keys;
  for (auto it = record->begin(); it != record->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "input", "to", "format", "overwrite", "status", "progress",
                                            "message", "attempts", "stdout", "stderr", "created_at", "started_at",
                                            "finished_at"}));

  // The job runs in the background; export needs it to end ready.
  const json done = wait_for_end(job_id);
  ASSERT_EQ(done["status"], "ready") << done;

  const fs::path out = dir / "out";
  const json export_args = {{"request", {{"jobId", job_id}, {"destination", (out / "city.glb").string()}}}};
  // Refused while signed out, before anything is written; the out folder is not even created.
  const CommandAnswer signed_out = call("export_artifact", export_args);
  EXPECT_EQ(signed_out.error, "AUTH_REQUIRED: 请先登录后再保存到本地");
  EXPECT_FALSE(fs::exists(out));

  sign_in();
  // After sign_in, user-42 becomes the subject_id of the export.
  const CommandAnswer exported = call("export_artifact", export_args);
  ASSERT_TRUE(exported.ok) << exported.error;
  auto result = parse_json(exported.json_text);
  ASSERT_TRUE(result);
  // The export id is generated, so it is read back and spliced into the expected text.
  const std::string export_id = (*result)["export_id"];
  EXPECT_EQ(exported.json_text, R"({"export_id":")" + export_id + R"(","job_id":")" + job_id +
                                    R"(","success":true,"destination":")" + (out / "city.glb").string() +
                                    R"(","subject_id":"user-42","message":"已保存到本地"})");
  // The destination holds the bytes the job was asked to produce.
  std::ifstream copied(out / "city.glb");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "glb bytes");

  // The same name again, without overwrite: the batch reports the one failed copy.
  const CommandAnswer batch =
      call("export_batch", {{"request", {{"job_ids", {job_id}}, {"destination", out.string()}}}});
  // The batch call itself is ok. The failed copy shows up in results with success false, and in
  // the counts exported 0 and failed 1.
  ASSERT_TRUE(batch.ok) << batch.error;
  auto b = parse_json(batch.json_text);
  ASSERT_TRUE(b);
  ASSERT_EQ((*b)["results"].size(), 1u);
  const json& entry = (*b)["results"][0];
  EXPECT_EQ(batch.json_text,
            R"({"success":false,"exported":0,"failed":1,"results":[{"export_id":")" +
                entry["export_id"].get<std::string>() + R"(","job_id":")" + job_id +
                R"(","success":false,"destination":")" + (out / "city.glb").string() +
                R"(","subject_id":"user-42","message":")" + entry["message"].get<std::string>() + "\"}]}");
  // Only the OUTPUT_CONFLICT prefix is fixed; the rest of the message is spliced in from the
  // answer.
  EXPECT_EQ(entry["message"].get<std::string>().rfind("OUTPUT_CONFLICT: ", 0), 0u) << entry;

  // This request spells the key jobIds instead of job_ids. With an unknown job id in it, the whole
  // batch fails with ARTIFACT_NOT_READY instead of reporting one entry.
  const CommandAnswer missing =
      call("export_batch", {{"request", {{"jobIds", {job_id, "job-none"}}, {"destination", out.string()}}}});
  EXPECT_EQ(missing.error.rfind("ARTIFACT_NOT_READY: ", 0), 0u) << missing.error;

  // Cancelling a job that has already ended answers false.
  EXPECT_EQ(call("cancel_job", {{"jobId", job_id}}).json_text, "false");
  // Only the first export is recorded as exported; the conflicted copy did not add one.
  EXPECT_EQ(count("SELECT count(*) FROM export_events WHERE status='exported'"), 1);

  // The number given to FakeOpener is the exit code it reports, as the exit code 4 in
  // RegistrationOpensTheRegistrationPage shows.
  FakeOpener file_manager(0);
  const CommandAnswer revealed = call("reveal_exported_output", {{"jobId", job_id}});
  EXPECT_TRUE(revealed.ok) << revealed.error;
  // A successful reveal answers null.
  EXPECT_EQ(revealed.json_text, "null");
}

// Showing a file may wait on the session bus or on a dead mount: the caller's
// (the window's) thread never does, and the answer comes later.
TEST_F(Commands, RevealNeverWaitsOnTheCallersThread) {
  // A session bus that takes the connection and never answers.
  const std::string bus_path = (dir / "bus").string();
  // A listening Unix socket queues the connection in its backlog, but nothing ever accepts or
  // replies, so a client waiting for an answer blocks.
  const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a fixed-size array; the path and its NUL must fit.
  ASSERT_LT(bus_path.size(), sizeof addr.sun_path);
  // The + 1 copies the terminating NUL as well.
  std::memcpy(addr.sun_path, bus_path.c_str(), bus_path.size() + 1);
  ASSERT_EQ(::bind(bus, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(bus, 4), 0);
  // The session bus address now points at the silent socket.
  ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_path);
  FakeOpener file_manager(0);

  const auto shown = add_exported_job("job-b");

  // Becomes true only once start has come back on the caller's thread.
  std::atomic<bool> returned{false};
  std::shared_ptr<Pending> pending;
  std::thread caller([&] {
    // start dispatches without waiting for the answer and hands back a Pending to wait on later.
    pending = start("reveal_exported_output", {{"jobId", "job-b"}});
    returned = true;
  });
  // start gets up to ten seconds to come back while the bus is still silent.
  const bool caller_free = testing::eventually([&] { return returned.load(); }, std::chrono::seconds(10));
  ::close(bus);  // the hung bus goes: the reveal falls back to the folder
  // Joined only after the socket closes, so a caller stuck on the bus is freed and cannot hang the
  // test.
  caller.join();
  EXPECT_TRUE(caller_free) << "the caller's thread waited on the session bus";
  // The answer comes later, from a thread other than the caller's.
  const CommandAnswer answer = wait(pending);
  EXPECT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.json_text, "null");
  ASSERT_TRUE(testing::eventually([&] { return !file_manager.opened().empty(); }));
  // With the bus unusable, the reveal opens the file's folder, not the file.
  EXPECT_EQ(file_manager.opened(), std::vector<std::string>{shown.parent_path().string()});

  // Its errors still come back as the command's answer.
  EXPECT_EQ(call("reveal_exported_output", {{"jobId", "job-none"}}).error, "没有找到已导出的本地产物");
}

// Without a file manager on the bus the folder is opened, never the file
// itself (that would start whatever program opens its type).
TEST_F(Commands, RevealWithoutAFileManagerOpensTheFolderNotTheFile) {
  // No socket exists at this path, so the bus connection fails at once and the folder is opened.
  ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  FakeOpener file_manager(0);
  const auto shown = add_exported_job("job-b");
  const CommandAnswer answer = call("reveal_exported_output", {{"jobId", "job-b"}});
  EXPECT_TRUE(answer.ok) << answer.error;
  ASSERT_TRUE(testing::eventually([&] { return !file_manager.opened().empty(); }));
  // The opener gets the parent folder of the exported file.
  EXPECT_EQ(file_manager.opened(), std::vector<std::string>{shown.parent_path().string()});
}

// A main-thread command whose body throws answers with the reason, and the
// caller's event loop goes on.
TEST_F(Commands, MainThreadCommandThatThrowsKeepsTheReason) {
  // This job does not end on its own and stays active until the cancel below; it ends cancelled.
  const CommandAnswer submitted = call(
      "submit_conversion",
      {{"request", {{"input", (dir / "in/city.obj").string()}, {"to", "glb"}, {"params", {{"hang", true}}}}}});
  ASSERT_TRUE(submitted.ok) << submitted.error;
  const std::string job_id = (*parse_json(submitted.json_text))["job_id"];

  // The test hook makes the cancel body throw. Dispatch turns a std exception into "command
  // `cancel_job` ended abnormally: " plus what(), and any other thrown value into the same words
  // with no reason.
  set_cancel_hook_for_testing([](const std::string&) { throw std::runtime_error("the disk went away"); });
  const CommandAnswer thrown = call("cancel_job", {{"jobId", job_id}});
  set_cancel_hook_for_testing([](const std::string&) { throw 42; });
  const CommandAnswer thrown_other = call("cancel_job", {{"jobId", job_id}});
  // Cleared so later cancels in this process run without the hook.
  set_cancel_hook_for_testing(nullptr);
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.error, "command `cancel_job` ended abnormally: the disk went away");
  EXPECT_FALSE(thrown_other.ok);
  EXPECT_EQ(thrown_other.error, "command `cancel_job` ended abnormally");
  // The job still ends cancelled, so the cancel flag was set before the hook threw.
  EXPECT_EQ(wait_for_end(job_id)["status"], "cancelled") << "the flag was set before the fault";
}

// run_conversion submits the job and waits for it, answering job_id, success, stdout and stderr in
// that order. An engine run that fails is still an ok answer, with success false.
TEST_F(Commands, RunConversionWaitsForTheJob) {
  const std::string input = (dir / "in/city.obj").string();
  const CommandAnswer ok = call(
      "run_conversion",
      {{"request", {{"input", input}, {"to", "glb"}, {"params", {{"output", "file"}, {"result", {{"n", 1}}}}}}}});
  ASSERT_TRUE(ok.ok) << ok.error;
  auto r = parse_ordered_json(ok.json_text);
  ASSERT_TRUE(r);
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "success", "stdout", "stderr"}));
  EXPECT_EQ((*r)["success"], true) << ok.json_text;
  const std::string job_id = (*r)["job_id"];
  // The job it waited for is stored as ready.
  EXPECT_EQ(parse_json(call("get_job", {{"jobId", job_id}}).json_text)->at("status"), "ready");

  const CommandAnswer failed = call(
      "run_conversion", {{"request", {{"input", input}, {"to", "glb"}, {"params", {{"exit_code", 3}, {"stderr", "boom"}}}}}});
  ASSERT_TRUE(failed.ok) << failed.error;
  auto f = parse_json(failed.json_text);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["success"], false) << failed.json_text;
  // The answer carries the real job id; "local" appears only in the background fallback, when the
  // task itself fails.
  EXPECT_NE((*f)["job_id"], "local");
}

// The engine's output is answered as a string that itself parses as JSON.
TEST_F(Commands, EngineManifestAnswersTheEnginesOutput) {
  const CommandAnswer a = call("engine_manifest");
  ASSERT_TRUE(a.ok) << a.error;
  auto v = parse_json(a.json_text);
  ASSERT_TRUE(v);
  EXPECT_EQ(a.json_text.rfind(R"({"available":true,"output":")", 0), 0u) << a.json_text;
  EXPECT_TRUE(parse_json((*v)["output"].get<std::string>()).ok()) << a.json_text;

  // An engine that cannot be started is no error either.
  auto other = open_job_store((dir / "other/jobs.sqlite3").string(), (dir / "no-engine").string());
  ASSERT_TRUE(other) << other.error();
  // Replacing host.state sends later commands to the new store while keeping the same agent and
  // auth state.
  host.state = std::make_shared<AppState>(AppState{*other, agent, auth});
  const CommandAnswer missing = call("engine_manifest");
  ASSERT_TRUE(missing.ok) << missing.error;
  // An engine that cannot start still answers ok, with available false and the failure text as
  // output.
  EXPECT_EQ(missing.json_text.rfind(R"({"available":false,"output":")", 0), 0u) << missing.json_text;
}

// One picker case: the command and its args, what the scripted dialog returns (nullopt means the
// user cancelled), the request the command must make, and the expected answer or error.
struct DialogCase {
  const char* name;
  json args;
  std::optional<std::string> chosen;
  FileDialogRequest expected;
  bool ok;
  std::string answer;
};

// Builds a FileDialogRequest in member order; filters, folder and file name default to empty.
FileDialogRequest dialog(FileDialogKind kind, std::string title, std::vector<FileDialogFilter> filters = {},
                         std::optional<std::string> folder = std::nullopt,
                         std::optional<std::string> file_name = std::nullopt) {
  return {kind, std::move(title), std::move(filters), std::move(folder), std::move(file_name)};
}

// Compares member by member so a failure names the member that differs.
void expect_request(const FileDialogRequest& got, const FileDialogRequest& want, const std::string& label) {
  EXPECT_EQ(got.kind, want.kind) << label;
  EXPECT_EQ(got.title, want.title) << label;
  // ASSERT stops before indexing past the end of the shorter filter list.
  ASSERT_EQ(got.filters.size(), want.filters.size()) << label;
  for (size_t i = 0; i < got.filters.size(); ++i) {
    EXPECT_EQ(got.filters[i].name, want.filters[i].name) << label;
    EXPECT_EQ(got.filters[i].extensions, want.filters[i].extensions) << label;
  }
  EXPECT_EQ(got.folder, want.folder) << label;
  EXPECT_EQ(got.file_name, want.file_name) << label;
}

// The cases show that a directory pick ignores extensions, and that a save name replaces '/' with
// '-' and takes a lower-case extension. A blank name falls back to the file name from
// suggestedPath, or else to "converted". Folder outputs such as 3dtiles, cesium-terrain and osgb
// append a derived name to the chosen folder and do not double a trailing slash.
TEST_F(Commands, PickersOpenTheDialogsAndAnswerPathTexts) {
  using K = FileDialogKind;
  // suggestedPath is added only when path is not null, so an explicit JSON null acts like leaving
  // the key out.
  const auto pick_out = [](const char* to, const char* name, bool batch, json path = json()) {
    json a = {{"to", to}, {"suggestedName", name}, {"batch", batch}};
    if (!path.is_null()) a["suggestedPath"] = path;
    return a;
  };
  const DialogCase cases[] = {
      {"pick_input_path", {{"directory", true}, {"extensions", {"las"}}}, "/data/tiles",
       dialog(K::kPickFolder, "选择输入数据目录"), true, R"("/data/tiles")"},
      {"pick_input_path", {{"directory", false}, {"extensions", json::array()}}, std::nullopt,
       dialog(K::kPickFile, "选择输入数据文件"), true, "null"},
      {"pick_input_path", {{"directory", false}, {"extensions", {"las", "LAZ"}}}, "/data/\xff.las",
       dialog(K::kPickFile, "选择输入数据文件", {{"支持的输入格式", {"las", "LAZ"}}}), true, "\"/data/\xEF\xBF\xBD.las\""},
      {"pick_input_path", {{"directory", false}, {"extensions", {"glb"}}}, "https://example.com/a.glb",
       dialog(K::kPickFile, "选择输入数据文件", {{"支持的输入格式", {"glb"}}}), false,
       "resolve selected path: URL is not a valid path"},
      // A batch opens the folder dialog whatever the target, in the folder of the earlier choice.
      {"pick_output_path", pick_out("glb", "city", true, "/out/prev/city.glb"), "/out/batch",
       dialog(K::kPickFolder, "选择批量输出文件夹", {}, "/out/prev"), true, R"("/out/batch")"},
      {"pick_output_path", pick_out("glb", "城市 model", false), "/out/城市 model.glb",
       dialog(K::kSaveFile, "选择输出文件", {{"输出格式", {"glb"}}}, std::nullopt, "城市 model.glb"), true,
       R"("/out/城市 model.glb")"},
      // Exactly as confirmed: no extension is added.
      {"pick_output_path", pick_out("GLTF", "a/b", false, nullptr), "/out/typed",
       dialog(K::kSaveFile, "选择输出文件", {{"输出格式", {"gltf"}}}, std::nullopt, "a-b.gltf"), true, R"("/out/typed")"},
      {"pick_output_path", pick_out("shp", " _ ", false, "/out/old name.glb"), std::nullopt,
       dialog(K::kSaveFile, "选择输出文件", {{"输出格式", {"shp"}}}, "/out", "old name.shp"), true, "null"},
      {"pick_output_path", pick_out("geojson", "", false, "   "), "file:///out/x.geojson",
       dialog(K::kSaveFile, "选择输出文件", {{"输出格式", {"geojson"}}}, std::nullopt, "converted.geojson"), true,
       R"("/out/x.geojson")"},
      {"pick_output_path", pick_out("3dtiles", " _ _ ", false, ""), "/chosen",
       dialog(K::kPickFolder, "选择输出位置"), true, R"("/chosen/converted-3dtiles")"},
      {"pick_output_path", pick_out("cesium-terrain", "hills", false, "/out/prev/hills-terrain"), "/chosen/",
       dialog(K::kPickFolder, "选择输出位置", {}, "/out/prev"), true, R"("/chosen/hills-terrain")"},
      {"pick_output_path", pick_out("osgb", "city", false), std::nullopt, dialog(K::kPickFolder, "选择输出位置"), true,
       "null"},
      {"pick_output_path", pick_out("3dtiles", "city", false), "sftp://host/x",
       dialog(K::kPickFolder, "选择输出位置"), false, "resolve selected path: URL is not a valid path"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.name) + " " + c.args.dump();
    // requests() builds up across cases, so each case is measured against the count taken before
    // it.
    const size_t before = dialogs->requests().size();
    // The answer is scripted before the call, so the dialog the picker opens returns it.
    dialogs->answer(c.chosen);
    const CommandAnswer a = call(c.name, c.args);
    const auto requests = dialogs->requests();
    // Each picker opens exactly one dialog.
    ASSERT_EQ(requests.size(), before + 1) << label;
    expect_request(requests.back(), c.expected, label);
    EXPECT_EQ(a.ok, c.ok) << label;
    EXPECT_EQ(a.ok ? a.json_text : a.error, c.answer) << label;
  }
  // Nothing is created for a folder output's name.
  EXPECT_FALSE(fs::exists("/chosen"));
}

TEST_F(Commands, APickerWhoseDialogFailsAnswersItsFallback) {
  // fault is set again before each picker call below; each time, the thrown text arrives after the
  // pool's "ended abnormally" and the picker's own prefix.
  dialogs->fault("dialog crashed");
  EXPECT_EQ(call("pick_input_path", {{"directory", true}, {"extensions", json::array()}}).error,
            "input picker task failed: task `pick_input_path` ended abnormally: dialog crashed");
  dialogs->fault("dialog crashed");
  EXPECT_EQ(call("pick_output_path", {{"to", "glb"}, {"suggestedName", "a"}, {"batch", false}}).error,
            "output picker task failed: task `pick_output_path` ended abnormally: dialog crashed");
  // With no dialog service at all, the body fails with its own text through the same fallback.
  host.dialogs = nullptr;
  EXPECT_EQ(call("pick_input_path", {{"directory", true}, {"extensions", json::array()}}).error,
            "input picker task failed: task `pick_input_path` ended abnormally: no file dialogs are available");
}

// Two dialogs held open at once show that the pickers do not wait on each other, and that a
// main-thread command still answers at once in the meantime.
TEST_F(Commands, OpenDialogsBlockNeitherEachOtherNorTheMainThreadCommands) {
  insert_job("job-a", "failed", 100);
  // While held, no opened dialog returns until release is called.
  dialogs->hold();
  dialogs->answer("/first");
  dialogs->answer("/second");
  auto first = start("pick_input_path", {{"directory", true}, {"extensions", json::array()}});
  auto second = start("pick_output_path", {{"to", "glb"}, {"suggestedName", "a"}, {"batch", true}});
  // Both pickers have their dialog open at the same moment.
  ASSERT_TRUE(testing::eventually([&] { return dialogs->open_now() == 2; }));
  std::optional<CommandAnswer> meanwhile;
  // get_job answers inside dispatch even while both pickers occupy workers.
  dispatch_command("get_job", {{"jobId", "job-a"}}, host, [&](CommandAnswer a) { meanwhile = std::move(a); });
  ASSERT_TRUE(meanwhile);
  EXPECT_EQ(meanwhile->json_text, kJobA);
  {
    // The Pending is filled in from another thread, so its answer is read under its mutex.
    std::lock_guard lock(first->mutex);
    EXPECT_FALSE(first->answer);
  }
  dialogs->release();
  const CommandAnswer a = wait(first);
  const CommandAnswer b = wait(second);
  // Scripted answers go in the order the dialogs close, which is either.
  std::set<std::string> answers = {a.json_text, b.json_text};
  EXPECT_EQ(answers, (std::set<std::string>{R"("/first")", R"("/second")"}));
  // Each Pending received exactly one answer.
  EXPECT_EQ(first->answers, 1);
  EXPECT_EQ(second->answers, 1);
}

// The files in the runtime folder's pairing directory, or none if it does not exist yet.
std::vector<fs::path> pairing_files(const fs::path& runtime) {
  std::vector<fs::path> files;
  const fs::path dir = runtime / "diruvazavodur/pairing";
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  return files;
}

// pairing_start answers a ticket with a fixed key order, a deep link built from the request id and
// an expiry 60 seconds ahead. It also publishes exactly one file named after the request id.
TEST_F(Commands, PairingStartAnswersTheTicketAndPublishesTheRequest) {
  const int64_t before = unix_now();
  const CommandAnswer a = call("agent_pairing_start");
  ASSERT_TRUE(a.ok) << a.error;
  auto ticket = parse_ordered_json(a.json_text);
  ASSERT_TRUE(ticket);
  std::vector<std::string> keys;
  for (auto it = ticket->begin(); it != ticket->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "challenge_id", "code", "expires_at", "deep_link"}));
  const std::string request_id = (*ticket)["request_id"];
  EXPECT_EQ((*ticket)["deep_link"], "telvaro://converter/connect?request=" + request_id);
  // The expiry is bounded by the clock read before and after the call, so a second that ticks over
  // during the call cannot fail the test.
  EXPECT_GE((*ticket)["expires_at"].get<int64_t>(), before + 60);
  EXPECT_LE((*ticket)["expires_at"].get<int64_t>(), unix_now() + 60);
  EXPECT_EQ(pairing_files(runtime.path()), std::vector<fs::path>{runtime / "diruvazavodur/pairing" / (request_id + ".json")});
}

// The desktop's own folders, private to the test: the XDG folders that
// xdg-mime and xdg-open read, a generic desktop with a display, and a web
// browser that records what it was given.
class PrivateDesktop {
 public:
  // Both programs are shell scripts that append their first argument to their own log, so the test
  // sees which one received a link.
  PrivateDesktop() {
    write_program(dir_ / "browser", "browser.log");
    write_program(dir_ / "agent", "agent.log");
  }

  // Registers the stand-in agent program as the one that opens telvaro: links.
  void register_agent() {
    // The desktop entry declares the scheme handler, and mimeapps.list makes it the default for
    // that scheme.
    testing::write_file(dir_ / "data" / "applications" / "telvaro-agent.desktop",
                        "[Desktop Entry]\nType=Application\nName=Telvaro\nExec=" + (dir_ / "agent").string() +
                            " %u\nMimeType=x-scheme-handler/telvaro;\n");
    testing::write_file(dir_ / "config" / "mimeapps.list",
                        "[Default Applications]\nx-scheme-handler/telvaro=telvaro-agent.desktop\n");
  }
  std::string agent_got() const { return testing::read_file(dir_ / "agent.log"); }
  std::string browser_got() const { return testing::read_file(dir_ / "browser.log"); }

 private:
  void write_program(const fs::path& program, const std::string& log) {
    // printf '%s' adds no newline, so a log holds exactly the text it was given.
    testing::write_file(program, "#!/bin/sh\nprintf '%s' \"$1\" >> '" + (dir_ / log).string() + "'\n");
    ::chmod(program.c_str(), 0755);
  }

  testing::TempDir dir_;
  // The XDG folders point into the temporary directory, so handlers registered outside it play no
  // part.
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  ScopedEnv config_dirs_{"XDG_CONFIG_DIRS", (dir_ / "etc").string()};
  ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  ScopedEnv data_dirs_{"XDG_DATA_DIRS", (dir_ / "share").string()};
  // Unset, so xdg-open does not pick a desktop-specific opener.
  ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", std::nullopt};
  ScopedEnv session_{"DESKTOP_SESSION", std::nullopt};
  // xdg-open asks the desktop's handlers only where there is a display; nothing connects to it.
  ScopedEnv display_{"DISPLAY", ":97"};
  // BROWSER names the logging script, so any hand-off to a browser shows in browser.log.
  ScopedEnv browser_{"BROWSER", (dir_ / "browser").string()};
  // Unset, so no program named through this variable can be launched.
  ScopedEnv agent_program_{"TELVARO_EXECUTABLE", std::nullopt};
};

// The real xdg-open and xdg-mime: with a program registered for telvaro:
// links, it gets the deep link and the ticket is answered; with none, the
// program's own "not found" text is answered and the web browser never sees
// the link (xdg-open would give it to the browser and still end well).
TEST_F(Commands, ConnectQuilloLaunchesOnlyARegisteredAgent) {
  PrivateDesktop desktop;
  const CommandAnswer missing = call("agent_connect_quillo");
  ASSERT_FALSE(missing.ok) << missing.json_text;
  // The error begins with the fixed text and the manual link, whose request id starts with req-.
  EXPECT_EQ(missing.error.rfind("未找到奎洛智能体。请先安装奎洛，或手动打开 telvaro://converter/connect?request=req-", 0), 0u)
      << missing.error;
  EXPECT_EQ(desktop.browser_got(), "");
  // Neither the browser nor the agent received anything.
  EXPECT_EQ(desktop.agent_got(), "");

  desktop.register_agent();
  const CommandAnswer a = call("agent_connect_quillo");
  ASSERT_TRUE(a.ok) << a.error;
  auto ticket = parse_json(a.json_text);
  ASSERT_TRUE(ticket);
  // The registered agent received exactly the ticket's deep link.
  EXPECT_EQ(desktop.agent_got(), (*ticket)["deep_link"].get<std::string>());
  EXPECT_EQ(desktop.browser_got(), "");
}

// The deep link is handed to the opener exactly once and unchanged.
TEST_F(Commands, ConnectQuilloLaunchesTheAgentWithTheDeepLink) {
  PrivateDesktop desktop;
  desktop.register_agent();
  FakeOpener opener(0);
  const CommandAnswer a = call("agent_connect_quillo");
  ASSERT_TRUE(a.ok) << a.error;
  auto ticket = parse_json(a.json_text);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(opener.opened(), std::vector<std::string>{(*ticket)["deep_link"].get<std::string>()});
}

TEST_F(Commands, ConnectQuilloWithoutAnAgentProgramKeepsThePairing) {
  PrivateDesktop desktop;
  desktop.register_agent();
  // The opener reports exit code 1, so the command answers an error with the manual link.
  FakeOpener opener(1);
  const CommandAnswer a = call("agent_connect_quillo");
  ASSERT_FALSE(a.ok);
  const auto files = pairing_files(runtime.path());
  ASSERT_EQ(files.size(), 1u);
  // The request id is read from the name of the published file.
  const std::string request_id = files[0].stem().string();
  const std::string link = "telvaro://converter/connect?request=" + request_id;
  EXPECT_EQ(a.error, "未找到奎洛智能体。请先安装奎洛，或手动打开 " + link);
  EXPECT_EQ(opener.opened(), std::vector<std::string>{link});
  // The lock result is checked before use; the pairing is still registered after the failed
  // launch.
  auto pairing = agent->pairing_sessions.lock();
  ASSERT_TRUE(pairing);
  EXPECT_EQ((*pairing)->pairings.size(), 1u);
}

// agent_scope_open on a file grants its parent folder and records the file; on a folder it grants
// the folder, and symbolic links are refused. agent_output_scope_open grants a new file's parent
// or the folder itself, and refuses a bare name that has no parent.
TEST_F(Commands, AgentScopeCommandsGrantFolders) {
  // canonical, so the expected roots equal the resolved paths the scopes hold.
  const auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "in" / "tiles");
  testing::write_file(root / "in" / "city.obj", "o");
  // linked is a symbolic link to the in folder.
  std::filesystem::create_symlink(root / "in", root / "linked");

  struct Case {
    const char* command;
    std::filesystem::path path;
    std::string root;  // or the error
    std::optional<std::string> file;
  };
  const std::vector<Case> cases = {
      {"agent_scope_open", root / "in" / "city.obj", (root / "in").string(), (root / "in" / "city.obj").string()},
      {"agent_scope_open", root / "in" / "tiles", (root / "in" / "tiles").string(), std::nullopt},
      {"agent_scope_open", root / "linked", "scope path must not be a symbolic link", std::nullopt},
      {"agent_output_scope_open", root / "in" / "new.glb", (root / "in").string(), std::nullopt},
      {"agent_output_scope_open", root / "in" / "tiles", (root / "in" / "tiles").string(), std::nullopt},
      {"agent_output_scope_open", "new.glb", "output path has no parent directory", std::nullopt},
  };
  for (const Case& c : cases) {
    const CommandAnswer a = call(c.command, {{"path", c.path.string()}});
    if (!a.ok) {
      // In the error cases the root field holds the expected error text.
      EXPECT_EQ(a.error, c.root) << c.command << " " << c.path;
      continue;
    }
    const json grant = json::parse(a.json_text);
    ASSERT_TRUE(grant["scope_id"].is_string()) << a.json_text;
    // scope_id comes first, and the id starts with "scope-".
    EXPECT_TRUE(a.json_text.starts_with(R"({"scope_id":"scope-)")) << "scope_id first, then expires_at: " << a.json_text;
    // The grant lasts about 30 minutes; five seconds of slack cover the time the call took.
    EXPECT_GE(grant["expires_at"].get<int64_t>(), unix_now() + 1800 - 5);
    auto scopes = agent->scopes.lock();
    const PathScope& scope = (*scopes)->at(grant["scope_id"].get<std::string>());
    EXPECT_EQ(scope.root, c.root) << c.command << " " << c.path;
    EXPECT_EQ(scope.file, c.file) << c.command << " " << c.path;
  }
}

TEST_F(Commands, AgentApprovalCommandsListAndDecide) {
  const int64_t now = unix_now();
  // plan-2 is created five seconds after plan-1, so it is listed first. Each approval expires 900
  // seconds after it was created.
  for (const auto& [plan, approval, created] : {std::tuple{"plan-1", "approval-1", now - 10},
                                                std::tuple{"plan-2", "approval-2", now - 5}}) {
    ASSERT_TRUE(raw.exec(std::string("INSERT INTO conversion_plans VALUES ('") + plan +
                         R"(','ses-x','{"format":"obj","input":"/home/u/in/city.obj","output":"/home/u/out/city.glb",)"
                         R"("overwrite":false,"params":{},"to":"glb"}','d','previewed',1,1))"));
    ASSERT_TRUE(raw.exec(std::string("INSERT INTO approvals(approval_id,session_id,plan_id,plan_digest,decision,"
                                     "expires_at,created_at) VALUES ('") +
                         approval + "','ses-x','" + plan + "','d','pending'," + std::to_string(created + 900) + "," +
                         std::to_string(created) + ")"));
  }
  const CommandAnswer listed = call("agent_pending_approvals", {{"ignored", 1}});
  ASSERT_TRUE(listed.ok) << listed.error;
  // Items come newest first with sorted keys, and they hold only file names, not the full input
  // and output paths.
  EXPECT_EQ(listed.json_text,
            R"({"items":[{"approval_id":"approval-2","created_at":)" + std::to_string(now - 5) +
                R"(,"dst_format":"glb","expires_at":)" + std::to_string(now + 895) +
                R"(,"input_name":"city.obj","output_name":"city.glb","plan_id":"plan-2","src_format":"obj"},)"
                R"({"approval_id":"approval-1","created_at":)" + std::to_string(now - 10) +
                R"(,"dst_format":"glb","expires_at":)" + std::to_string(now + 890) +
                R"(,"input_name":"city.obj","output_name":"city.glb","plan_id":"plan-1","src_format":"obj"}]})");

  // Decision values are case-sensitive.
  EXPECT_EQ(call("agent_decide_plan", {{"planId", "plan-1"}, {"decision", "APPROVED"}}).error, "invalid decision");
  const CommandAnswer decided = call("agent_decide_plan", {{"planId", "plan-1"}, {"decision", "approved"}});
  ASSERT_TRUE(decided.ok) << decided.error;
  EXPECT_EQ(decided.json_text, R"({"approval_id":"approval-1","decision":"approved","plan_id":"plan-1"})");
  // A plan that has already been decided has no pending approval left.
  EXPECT_EQ(call("agent_decide_plan", {{"planId", "plan-1"}, {"decision", "rejected"}}).error,
            "no pending approval for that plan");
  EXPECT_EQ(call("agent_decide_plan", {{"planId", "plan-2"}, {"decision", "rejected"}}).json_text,
            R"({"approval_id":"approval-2","decision":"rejected","plan_id":"plan-2"})");
  EXPECT_EQ(call("agent_pending_approvals").json_text, R"({"items":[]})");
  // Both decisions were audited under the session id host.
  EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE method='converter.plan.decide' AND session_id='host'"), 2);

  agent->database.poison_for_testing();
  // A poisoned agent database makes both approval commands answer its error.
  EXPECT_EQ(call("agent_pending_approvals").error, "agent database state is poisoned");
  EXPECT_EQ(call("agent_decide_plan", {{"planId", "plan-2"}, {"decision", "approved"}}).error,
            "agent database state is poisoned");
}

TEST_F(Commands, StatusAnswersEvenWhenTheLoginServiceIsGone) {
  const std::string signed_out =
      R"({"authenticated":false,"subject_id":null,"username":null,"display_name":null,"email":null,"expires_at":null})";
  // Signed out, every member is null, and unknown keys are ignored.
  EXPECT_EQ(call("auth_status", {{"unrelated", 1}}).json_text, signed_out);

  // Due for a refresh that cannot reach anybody: the current session is answered.
  sign_in(30, "rt-1");
  // The session's expiry is read so it can be placed in the expected text.
  const int64_t expires = *read_field(auth->expires_at);
  const CommandAnswer a = call("auth_status");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.json_text, R"({"authenticated":true,"subject_id":"user-42","username":"li","display_name":"李雷",)"
                         R"("email":"li@example.com","expires_at":)" +
                             std::to_string(expires) + "}");
  // The failed refresh is recorded, yet the status still reports the current session.
  EXPECT_TRUE(read_field(auth->refresh_failure).has_value());
}

TEST_F(Commands, RegistrationOpensTheRegistrationPage) {
  ScopedEnv server("YELT_MAXKEY_SERVER", "http://127.0.0.1:1/sso");
  {
    FakeOpener opener(0);
    const CommandAnswer a = call("auth_register_start", {{"unrelated", {1, 2}}});
    ASSERT_TRUE(a.ok) << a.error;
    // The registration page address is derived from the server set in YELT_MAXKEY_SERVER.
    const std::string url = registration_page_url("http://127.0.0.1:1/sso");
    EXPECT_EQ(a.json_text, to_json_text(json{{"started", true}, {"url", url}}));
    EXPECT_EQ(opener.opened(), std::vector<std::string>{url});
  }
  FakeOpener broken(4);
  // A launch that fails includes the opener's exit code in the error, followed by
  // kChooseAnotherBrowser.
  EXPECT_EQ(call("auth_register_start").error, std::string("AUTH_SERVICE_UNAVAILABLE: 浏览器启动失败 (exit code: 4)") + kChooseAnotherBrowser);
}

}  // namespace
}  // namespace yelt
