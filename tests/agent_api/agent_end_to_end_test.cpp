// One agent's whole road through the program as it starts: the start-up's own
// job store, account state, hosts and socket, the real engine, the desktop
// commands the user answers with, and an agent that only speaks on the socket.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_program_fixture.h"
#include "common/sqlite_db.h"
#include "jobs/artifacts/artifact_registry.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;

using AgentEndToEnd = testing::AgentProgramTest;

// Runs the whole flow once: pairing, scope grants, a plan the desktop approves, submit and replay,
// events until ready, reads, sign-in, export and a digest check against the database.
TEST_F(AgentEndToEnd, PairingToExportOverTheSocket) {
  const fs::path work = work_;
  fs::create_directories(work / "in");
  testing::write_file(work / "in" / "tri.obj", testing::kTriangleObj);
  fs::create_directories(work / "out");
  // ASSERT_NO_FATAL_FAILURE stops the test if an assertion inside the helper failed.
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(pair_agent());

  // The user grants the input file and the output folder from the desktop.
  const json input_scope = desktop_value("agent_scope_open", {{"path", (work / "in" / "tri.obj").string()}});
  // The output scope is granted for tri.glb; the export below writes exported.glb under the same
  // scope.
  const json output_scope = desktop_value("agent_output_scope_open", {{"path", (work / "out" / "tri.glb").string()}});
  ASSERT_TRUE(input_scope.contains("scope_id")) << input_scope;
  ASSERT_TRUE(output_scope.contains("scope_id")) << output_scope;

  // Paths the agent sends are relative to the scope it names, never absolute.
  const json probe = call("converter.input.probe", {{"scope_id", input_scope["scope_id"]}, {"path", "tri.obj"}});
  EXPECT_EQ(probe["path"], "tri.obj") << probe;
  EXPECT_TRUE(probe["probe"].is_object()) << probe;

  const json plan = call("converter.plan.create",
                         {{"input", "tri.obj"},
                          {"output", "tri.glb"},
                          {"input_scope_id", input_scope["scope_id"]},
                          {"output_scope_id", output_scope["scope_id"]},
                          {"src_format", "obj"},
                          {"dst_format", "glb"},
                          {"params", json::object()}});
  ASSERT_TRUE(plan.contains("plan_id")) << plan;
  // The desktop command takes planId in camel case, while agent calls use snake case.
  const json decided = desktop_value("agent_decide_plan", {{"planId", plan["plan_id"]}, {"decision", "approved"}});
  EXPECT_FALSE(decided.is_null());

  const json submit_params = {
      {"plan_id", plan["plan_id"]}, {"approval_id", plan["approval_id"]}, {"idempotency_key", "first-run"}};
  const json submitted = call("converter.job.submit", submit_params);
  ASSERT_TRUE(submitted.contains("job_id")) << submitted;
  const std::string job_id = submitted["job_id"];
  // Resubmits with the same idempotency key; the reply must carry the first job_id and no second
  // job.
  const json replay = call("converter.job.submit", submit_params);
  EXPECT_EQ(replay, json({{"idempotent_replay", true}, {"job_id", job_id}, {"status", "accepted"}}));

  // Follow the job's events until it is ready.
  const json sub = call("events.subscribe", {{"topics", {"converter.job.event"}}});
  ASSERT_TRUE(sub.contains("subscription_id")) << sub;
  std::string status;
  // At most 60 calls, each waiting up to 2000 ms; the loop ends early on ready or failed.
  for (int round = 0; round < 60 && status != "ready" && status != "failed"; ++round) {
    const json next = call("events.next", {{"subscription_id", sub["subscription_id"]}, {"wait_ms", 2000}});
    for (const json& item : next.value("items", json::array())) {
      EXPECT_EQ(item["job_id"], job_id) << item;
      // value() keeps the last known status when an event's job carries none.
      status = item["job"].value("status", status);
    }
  }
  ASSERT_EQ(status, "ready");

  const json job = call("converter.job.get", {{"job_id", job_id}});
  EXPECT_EQ(job["status"], "ready") << job;
  EXPECT_EQ(job["input_name"], "tri.obj") << job;
  const json listed = call("converter.job.list", json::object());
  ASSERT_EQ(listed["items"].size(), 1u) << listed;
  EXPECT_EQ(listed["items"][0]["job_id"], job_id);
  const json report = call("converter.report.get", {{"job_id", job_id}});
  ASSERT_EQ(report["items"].size(), 1u) << report;
  const json artifact = call("converter.artifact.get", {{"job_id", job_id}});
  EXPECT_TRUE(artifact["name"].is_string() && artifact["name"].get<std::string>().ends_with(".glb")) << artifact;
  EXPECT_GT(artifact["size_bytes"].get<int64_t>(), 0) << artifact;
  // None of the agent-facing replies may contain the work directory's full path.
  for (const json& answer : {job, listed, report, artifact}) {
    EXPECT_EQ(to_json_text(answer).find(work.string()), std::string::npos) << "no full path: " << answer;
  }

  // The user signs in; the agent prepares and executes the export into a new name.
  sign_in();
  const json export_target = {{"job_id", job_id},
                              {"destination_scope_id", output_scope["scope_id"]},
                              {"destination", "exported.glb"}};
  const json prepared = call("converter.export.prepare", export_target);
  EXPECT_EQ(prepared["requires_auth"], false) << prepared;
  EXPECT_EQ(prepared["destination_name"], "exported.glb") << prepared;
  json execute_params = export_target;
  // Execute takes the same target as prepare plus the consent flag.
  execute_params["consent"] = true;
  const json exported = call("converter.export.execute", execute_params);
  EXPECT_EQ(exported["status"], "exported") << exported;
  EXPECT_EQ(exported["destination_name"], "exported.glb") << exported;
  // The reply names the destination only by its file name.
  EXPECT_FALSE(exported.contains("destination")) << exported;
  const json export_status = call("converter.export.get", {{"job_id", job_id}});
  EXPECT_EQ(export_status["status"], "exported") << export_status;
  EXPECT_EQ(export_status["export_id"], exported["export_id"]) << export_status;

  // The exported file is the private artifact, byte for byte: its digest over
  // the one member, as registered, matches the copy's.
  auto db = Database::open((data_folder() / "jobs.sqlite3").string());
  ASSERT_TRUE(db) << db.error();
  auto stmt = db->prepare(
      "SELECT a.sha256,m.relative_path FROM artifacts a JOIN artifact_members m ON m.artifact_id=a.artifact_id "
      "WHERE a.job_id=?1 AND a.state='ready'");
  ASSERT_TRUE(stmt) << stmt.error();
  stmt->bind(1, job_id);
  auto row = stmt->step();
  // step() returns a result holding true while a row is available.
  ASSERT_TRUE(row && *row) << "one ready artifact with its member";
  auto artifact_sha = stmt->text(0);
  auto member_path = stmt->text(1);
  ASSERT_TRUE(artifact_sha && member_path);
  auto more = stmt->step();
  ASSERT_TRUE(more);
  // A second step with no row means exactly one ready artifact member exists.
  EXPECT_FALSE(*more) << "a single-file artifact has one member";
  auto copy = sha256_file(work / "out" / "exported.glb");
  ASSERT_TRUE(copy) << copy.error();
  // Recomputes the artifact digest from the copy's hash and size under the registered member path;
  // equality means the copy matches the registered artifact.
  EXPECT_EQ(artifact_digest({ArtifactMember{*member_path, copy->sha256, copy->size_bytes}}), *artifact_sha);
}

}  // namespace
}  // namespace yelt
