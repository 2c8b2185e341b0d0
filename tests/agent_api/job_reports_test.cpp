// Reports, artifacts and export status of a session's jobs: only names reach
// the agent, and each method answers "not ready" until its job is.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_api/methods/session_methods/job_reports.h"
#include "agent_job_fixture.h"
#include "auth/auth_state.h"
#include "common/clock.h"
#include "shell/agent_adapters/account_host.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;

// An account host whose answers the test sets, recording what it was asked.
class FakeAccountHost : public testing::NullAccountHost {
 public:
  // Starts signed out: no subject, so export status should stop before asking for exports.
  Result<json> status = json{{"authenticated", false}, {"subject_id", nullptr}};
  // The default answer when an export lookup does happen.
  Result<json> latest = json{{"status", "not_exported"}};
  // One (subject_id, job_id) pair per export lookup, so tests can prove the host was asked, or was
  // not.
  std::vector<std::pair<std::string, std::string>> asked;

  // Answers whatever the test set, failures included.
  Result<json> host_auth_status() override { return status; }
  Result<json> host_latest_export(const std::string& subject_id, const std::string& job_id) override {
    asked.emplace_back(subject_id, job_id);
    return latest;
  }
};

class JobReportsTest : public testing::AgentJobTest {
 protected:
  // Always sends cursor "x" and limit 1; the answers below still hold the full report with a null
  // next_cursor, so these parameters do not page a report.
  AgentResult<JsonRpcResponse> report(const std::string& job_id) {
    return rpc(session_, "converter.report.get", {{"job_id", job_id}, {"cursor", "x"}, {"limit", 1}});
  }
  // job_id is written last, so it overrides any job_id in extra.
  AgentResult<JsonRpcResponse> artifact(const std::string& job_id, json extra = json::object()) {
    extra["job_id"] = job_id;
    return rpc(session_, "converter.artifact.get", std::move(extra));
  }
};

TEST_F(JobReportsTest, ReportsOfFinishedJobsCarryNoPaths) {
  const std::string secret = dir_.path().string();
  // The result text has spaces around it and holds the secret directory in several path keys; the
  // report keeps tile_count and drops input_path, output_path, request_path and stderr_path.
  plant_job("job-result", "ready", secret + "/out.glb",
            R"( {"input_path":")" + secret + R"(/in.obj","output_path":")" + secret +
                R"(/out.glb","request_path":"r","stderr_path":"s","tile_count":3}  )",
            session_);
  plant_job("job-failed", "failed", "", "", session_);
  plant_job("job-array", "cancelled", "", "[1,2]", session_);
  plant_job("job-text", "interrupted", "", "engine said " + secret, session_);
  plant_job("job-succeeded", "succeeded", "", "7", session_);
  struct Case {
    const char* job_id;
    json report;
  };
  // An empty result or one that is not JSON is replaced by the job's message and status; an array
  // or number result is passed on as it stands.
  const std::vector<Case> cases = {
      {"job-result", {{"tile_count", 3}}},
      {"job-failed", {{"message", "message of job-failed"}, {"status", "failed"}}},
      {"job-array", json::array({1, 2})},
      {"job-text", {{"message", "message of job-text"}, {"status", "interrupted"}}},
      {"job-succeeded", 7},
  };
  for (const Case& c : cases) {
    auto answer = report(c.job_id);
    ASSERT_TRUE(answer) << c.job_id << ": " << code_of(answer);
    EXPECT_EQ(answer->result, (json{{"items", json::array({c.report})}, {"job_id", c.job_id}, {"next_cursor", nullptr}}))
        << c.job_id;
    EXPECT_EQ(to_json_text(answer->result).find(secret), std::string::npos) << c.job_id;
  }

  // A real run: the engine's result record, without its paths.
  const std::string id = submit_job_of(session_, {{"result", {{"engine", "test"}}}});
  ASSERT_EQ(wait_done(id).status, "ready");
  auto real = report(id);
  ASSERT_TRUE(real) << code_of(real);
  const json& item = real->result["items"][0];
  EXPECT_EQ(item["success"], true) << item;
  EXPECT_EQ(to_json_text(real->result).find(secret), std::string::npos) << real->result;
}

TEST_F(JobReportsTest, UnfinishedJobsHaveNoReportOrArtifactYet) {
  // Besides the running states, statuses the server does not know, such as "READY" in capitals or
  // "done", also count as unfinished, so both methods answer a retryable not-ready.
  for (const char* status : {"queued", "running", "cancelling", "READY", "done"}) {
    const std::string id = std::string("job-") + status;
    plant_job(id, status, (in_ / "city.obj").string(), "{}", session_);
    auto not_ready = report(id);
    EXPECT_EQ(code_of(not_ready), "agent.report.not_ready") << status;
    EXPECT_EQ(not_ready.error().kind, "report_not_ready");
    EXPECT_TRUE(not_ready.error().retryable);
    auto no_artifact = artifact(id);
    EXPECT_EQ(code_of(no_artifact), "agent.artifact.not_ready") << status;
    EXPECT_TRUE(no_artifact.error().retryable);
  }
  // A failed job has its report but no artifact.
  const std::string failed = submit_job_of(session_, {{"exit_code", 2}});
  ASSERT_EQ(wait_done(failed).status, "failed");
  EXPECT_EQ(code_of(report(failed)), "ok");
  EXPECT_EQ(code_of(artifact(failed)), "agent.artifact.not_ready");
}

TEST_F(JobReportsTest, ArtifactDescribesTheOutputOnDisk) {
  const std::string file_job = submit_job_of(session_, {{"output_content", "twelve bytes"}});
  const JobRecord file_done = wait_done(file_job);
  ASSERT_EQ(file_done.status, "ready");
  auto described = artifact(file_job);
  ASSERT_TRUE(described) << code_of(described);
  // "twelve bytes" is 12 characters, so size_bytes is 12; only the output's file name is shown.
  EXPECT_EQ(described->result, (json{{"artifact_id", "root"},
                                     {"display_action", kArtifactDisplayAction},
                                     {"is_directory", false},
                                     {"job_id", file_job},
                                     {"name", fs::path(file_done.output).filename().string()},
                                     {"size_bytes", 12}}));
  EXPECT_EQ(to_json_text(described->result).find(dir_.path().string()), std::string::npos);
  // An artifact_id of any JSON type is echoed back as given and does not change which output is
  // described.
  for (const json& id : {json(7), json("a-7"), json({{"k", 1}}), json(nullptr)}) {
    auto echoed = artifact(file_job, {{"artifact_id", id}});
    ASSERT_TRUE(echoed) << code_of(echoed);
    EXPECT_EQ(echoed->result["artifact_id"], id) << "echoed, selects nothing";
  }

  // A folder output.
  const std::string folder_job =
      submit_job_of(session_, {{"output", "tileset"}},
                    {{"input", "city.las"}, {"output", "tiles"}, {"src_format", "las"}, {"dst_format", "3dtiles"}});
  const JobRecord folder_done = wait_done(folder_job);
  ASSERT_EQ(folder_done.status, "ready") << folder_done.message;
  auto folder = artifact(folder_job);
  ASSERT_TRUE(folder) << code_of(folder);
  EXPECT_EQ(folder->result["is_directory"], true);
  // A folder reports 0 bytes; its contents are not added up.
  EXPECT_EQ(folder->result["size_bytes"], 0);
  EXPECT_EQ(folder->result["name"], fs::path(folder_done.output).filename().string());

  // Through a link to what it names.
  testing::write_file(out_ / "real.glb", "123456");
  fs::create_symlink(out_ / "real.glb", out_ / "link.glb");
  plant_job("job-link", "ready", (out_ / "link.glb").string(), "{}", session_);
  auto linked = artifact("job-link");
  ASSERT_TRUE(linked) << code_of(linked);
  // The link is followed for the size, six bytes of "123456", but the name stays the link's own.
  EXPECT_EQ(linked->result["size_bytes"], 6);
  EXPECT_EQ(linked->result["name"], "link.glb");
  fs::create_symlink(folder_done.output, out_ / "tiles-link");
  plant_job("job-folder-link", "ready", (out_ / "tiles-link").string(), "{}", session_);
  auto folder_link = artifact("job-folder-link");
  ASSERT_TRUE(folder_link) << code_of(folder_link);
  EXPECT_EQ(folder_link->result["is_directory"], true);
  EXPECT_EQ(folder_link->result["size_bytes"], 0);

  // Gone from disk, a dangling link, or never written: missing, and retrying will not help.
  fs::remove_all(file_done.output);
  fs::remove(out_ / "real.glb");
  plant_job("job-no-output", "succeeded", "", "{}", session_);
  for (const std::string& id : {file_job, std::string("job-link"), std::string("job-no-output")}) {
    auto missing = artifact(id);
    EXPECT_EQ(code_of(missing), "agent.artifact.missing") << id;
    EXPECT_EQ(missing.error().kind, "report_not_ready");
    // Unlike not_ready, missing is not retryable, since the output will not come back.
    EXPECT_FALSE(missing.error().retryable);
  }
  EXPECT_EQ(code_of(report(file_job)), "ok") << "the report does not need the output";
}

TEST_F(JobReportsTest, HostFailuresAreAnsweredWithoutTheirText) {
  plant_job("job-1", "ready", "", "{}", session_);
  // Both the job database and the cancel registry fail, so each method fails on the host side.
  store_->db.poison_for_testing();
  store_->cancel_registry->entries.poison_for_testing();
  for (const auto& [method, code] : {std::pair{"converter.report.get", "agent.report.get_failed"},
                                     std::pair{"converter.artifact.get", "agent.artifact.get_failed"},
                                     std::pair{"converter.job.cancel", "agent.job.cancel_failed"}}) {
    auto failed = rpc(session_, method, {{"job_id", "job-1"}});
    EXPECT_EQ(code_of(failed), code) << method;
    // A success has already failed the code check, and has no error to inspect.
    if (failed) continue;
    EXPECT_EQ(failed.error().kind, "engine_unavailable");
    EXPECT_TRUE(failed.error().retryable);
    // No details travel with the error, so host error text never reaches the agent.
    EXPECT_FALSE(failed.error().details);
  }
}

TEST_F(JobReportsTest, ExportStatusNeedsASignedInSubject) {
  auto host = std::make_shared<FakeAccountHost>();
  ASSERT_TRUE(install_account_host(*state_, host));
  plant_job("job-1", "ready", "", "{}", session_);
  // Takes any JSON as job_id so that malformed ids can be sent.
  const auto export_get = [&](const json& job_id) { return rpc(session_, "converter.export.get", {{"job_id", job_id}}); };

  struct Case {
    const char* name;
    Result<json> status;
    std::string code;
  };
  // Only a non-empty text subject_id counts as signed in. An auth failure reading
  // AUTH_SESSION_EXPIRED also means sign-in is required, while another host failure is reported as
  // an export failure.
  const std::vector<Case> cases = {
      {"signed out", json{{"authenticated", false}, {"subject_id", nullptr}}, "agent.auth.required"},
      {"expired, no subject", json{{"authenticated", true}}, "agent.auth.required"},
      {"an empty subject", json{{"authenticated", true}, {"subject_id", ""}}, "agent.auth.required"},
      {"a subject that is no text", json{{"authenticated", true}, {"subject_id", 42}}, "agent.auth.required"},
      {"a status that is no object", json("sub-1"), "agent.auth.required"},
      {"session expired", fail("AUTH_SESSION_EXPIRED: gone"), "agent.auth.required"},
      {"the host failed", fail("read auth state: broken"), "agent.export.failed"},
  };
  for (const Case& c : cases) {
    host->status = c.status;
    EXPECT_EQ(code_of(export_get("job-1")), c.code) << c.name;
  }
  // None of these cases reached the export lookup.
  EXPECT_TRUE(host->asked.empty());

  // Whether "authenticated" holds is not looked at: the subject decides.
  host->status = json{{"authenticated", false}, {"subject_id", "sub-1"}};
  host->latest = json{{"job_id", "job-1"}, {"status", "not_exported"}};
  auto none = export_get("job-1");
  ASSERT_TRUE(none) << code_of(none);
  EXPECT_EQ(none->result, (json{{"job_id", "job-1"}, {"status", "not_exported"}}));
  ASSERT_EQ(host->asked.size(), 1u);
  EXPECT_EQ(host->asked[0], (std::pair<std::string, std::string>{"sub-1", "job-1"}));

  host->latest = json{{"job_id", "job-1"}, {"export_id", "export-1"}, {"status", "exported"}, {"extra", {1, 2}}};
  // The host's answer is passed on untouched, extra keys included.
  EXPECT_EQ(export_get("job-1")->result, host->latest.value()) << "unchanged";
  host->latest = fail("OUTPUT_CONFLICT: /home/u/x exists");
  auto conflict = export_get("job-1");
  EXPECT_EQ(code_of(conflict), "agent.export.output_conflict");
  // The conflict's text, which holds a path, is not sent as details.
  EXPECT_FALSE(conflict.error().details);

  host->asked.clear();
  EXPECT_EQ(code_of(export_get("")), "agent.job.not_found");
  EXPECT_EQ(code_of(export_get(5)), "agent.job.not_found");
  // Bad job ids are refused before the host is asked.
  EXPECT_TRUE(host->asked.empty());
}

TEST_F(JobReportsTest, ExportStatusThroughTheDesktopAccountHost) {
  const auto auth = std::make_shared<AuthState>("http://127.0.0.1:9");
  ASSERT_TRUE(install_account_host(*state_, std::make_shared<DesktopAccountHost>(store_, auth)));
  plant_job("job-1", "ready", "", "{}", session_);
  const auto export_get = [&] { return rpc(session_, "converter.export.get", {{"job_id", "job-1"}}); };
  // A fresh AuthState has no subject, so this is the signed-out case.
  EXPECT_EQ(code_of(export_get()), "agent.auth.required") << "signed out";

  SessionValues signed_in;
  signed_in.subject_id = "sub-1";
  // Valid for an hour, so the subject counts as signed in.
  signed_in.expires_at = unix_now() + 3600;
  ASSERT_TRUE(write_session_fields(*auth, signed_in));
  auto none = export_get();
  ASSERT_TRUE(none) << code_of(none);
  EXPECT_EQ(none->result, (json{{"job_id", "job-1"}, {"status", "not_exported"}}));

  // The newest export of this account; another account's newer one is not its.
  ASSERT_TRUE(raw_.exec(
      "INSERT INTO export_events(export_id,job_id,subject_id,destination,status,error_code,created_at,finished_at) "
      "VALUES ('export-old','job-1','sub-1','/home/u/old/a.glb','failed','OUTPUT_CONFLICT',10,11),"
      "('export-new','job-1','sub-1','/home/u/new/city.glb','exported','',20,21),"
      "('export-theirs','job-1','sub-2','/home/v/x.glb','exported','',30,31)"));
  // export-new (created 20) beats export-old (created 10); export-theirs is newer still but
  // belongs to sub-2, so it is skipped.
  auto latest = export_get();
  ASSERT_TRUE(latest) << code_of(latest);
  EXPECT_EQ(latest->result["export_id"], "export-new");
  // Only the file name of the destination is given; the check below rejects any home path in the
  // answer.
  EXPECT_EQ(latest->result["destination_name"], "city.glb");
  EXPECT_EQ(to_json_text(latest->result).find("/home/"), std::string::npos) << latest->result;

  // An expiry one second in the past ends the session.
  signed_in.expires_at = unix_now() - 1;
  ASSERT_TRUE(write_session_fields(*auth, signed_in));
  EXPECT_EQ(code_of(export_get()), "agent.auth.required") << "an ended session is no subject";
}

}  // namespace
}  // namespace yelt
