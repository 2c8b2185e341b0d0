// The job methods on a session's own jobs: paging, the ownership rule of
// every job method, retry with its audit row, and cancel.
#include <gtest/gtest.h>

#include "agent_api/methods/path_scopes.h"
#include "agent_api/server/agent_server.h"
#include "agent_job_fixture.h"
#include "common/clock.h"
#include "support/polling.h"

namespace yelt {
namespace {

// Builds on AgentJobTest, whose session_ and other_ are two distinct sessions; the helpers below
// turn list answers into ordered id vectors so a whole page can be compared at once.
class JobMethodsTest : public testing::AgentJobTest {
 protected:
  // Keeps the server's order, so an EXPECT_EQ against job_range checks both which jobs came back
  // and that they are newest first.
  std::vector<std::string> ids_of(const json& result) {
    std::vector<std::string> ids;
    for (const json& item : result["items"]) ids.push_back(item["job_id"]);
    return ids;
  }
  // Counts downward and includes both ends, e.g. job_range(119, 70) gives job-119 … job-70, fifty
  // ids; job_range(119, 119) gives one.
  static std::vector<std::string> job_range(int from, int down_to) {
    std::vector<std::string> ids;
    for (int i = from; i >= down_to; --i) ids.push_back("job-" + std::to_string(i));
    return ids;
  }
  // Always calls as session_; a failed call is recorded as a non-fatal failure with its error
  // code, and null is returned in place of a result.
  json list(json params) {
    auto answer = rpc(session_, "converter.job.list", std::move(params));
    EXPECT_TRUE(answer) << code_of(answer);
    return answer ? answer->result : json();
  }
};

TEST_F(JobMethodsTest, ListPagesThroughTheSessionsJobsNewestFirst) {
  // Jobs are planted in rising index order, so job-119 is the newest; every tenth step also plants
  // a job for other_, which puts twelve foreign jobs between session_'s own that every page must
  // skip without coming up short.
  for (int i = 0; i < 120; ++i) {
    plant_job("job-" + std::to_string(i), "ready", "", "", session_);
    if (i % 10 == 0) plant_job("theirs-" + std::to_string(i), "ready", "", "", other_);
  }
  const json first = list(json::object());
  // With no limit a page holds 50 ids, so 120 jobs split as 50 + 50 + 20.
  EXPECT_EQ(ids_of(first), job_range(119, 70));
  ASSERT_TRUE(first["next_cursor"].is_string());
  const json second = list({{"cursor", first["next_cursor"]}});
  EXPECT_EQ(ids_of(second), job_range(69, 20));
  const json third = list({{"cursor", second["next_cursor"]}});
  EXPECT_EQ(ids_of(third), job_range(19, 0));
  // The third page reaches job-0 and has nothing after it, so its cursor is null rather than a
  // text.
  EXPECT_EQ(third["next_cursor"], nullptr);

  // Each item is the agent view: names, no paths, no engine output.
  const json& item = first["items"][0];
  // Planted jobs report this input name, and the agent sees only the name, never the input path.
  EXPECT_EQ(item["input_name"], "city.obj");
  for (const char* hidden : {"input", "output", "stdout", "stderr"}) EXPECT_FALSE(item.contains(hidden)) << hidden;
  // The whole serialized page is searched, so the temporary directory may not appear under any
  // key.
  EXPECT_EQ(to_json_text(first).find(dir_.path().string()), std::string::npos);

  // A valid cursor from which the malformed variants below are built.
  const std::string cursor = first["next_cursor"];
  struct Case {
    const char* name;
    json params;
    std::vector<std::string> ids;
  };
  // Unreadable cursors fall back to the first page instead of failing. A leading plus is accepted,
  // so "+" + cursor with limit 2 continues at job-69, job-68, while a negative cursor gives an
  // empty page. Limits 0 and -5 are raised to 1 and 1000 is capped at 100 (job-119 to job-20).
  // Non-integer limits like 2.5 or "10" are ignored, leaving the default of 50.
  const std::vector<Case> cases = {
      {"a cursor that is no number", {{"cursor", "abc"}}, job_range(119, 70)},
      {"a JSON number", {{"cursor", 17}}, job_range(119, 70)},
      {"an empty text", {{"cursor", ""}}, job_range(119, 70)},
      {"a sign alone", {{"cursor", "-"}}, job_range(119, 70)},
      {"a space before", {{"cursor", " " + cursor}}, job_range(119, 70)},
      {"two signs", {{"cursor", "+-" + cursor}}, job_range(119, 70)},
      {"beyond 64 bits", {{"cursor", "99999999999999999999"}}, job_range(119, 70)},
      {"a plus sign", {{"cursor", "+" + cursor}, {"limit", 2}}, job_range(69, 68)},
      {"a negative cursor", {{"cursor", "-3"}}, {}},
      {"limit 0", {{"limit", 0}}, job_range(119, 119)},
      {"limit -5", {{"limit", -5}}, job_range(119, 119)},
      {"limit 1000", {{"limit", 1000}}, job_range(119, 20)},
      {"limit 2.5", {{"limit", 2.5}}, job_range(119, 70)},
      {"limit as a text", {{"limit", "10"}}, job_range(119, 70)},
  };
  // The case name is printed on failure, since every case calls the same list().
  for (const Case& c : cases) EXPECT_EQ(ids_of(list(c.params)), c.ids) << c.name;

  // other_ sees only its own twelve jobs, on one page, newest first; value() stops the test if the
  // call failed.
  const json theirs = rpc(other_, "converter.job.list", json::object()).value().result;
  EXPECT_EQ(ids_of(theirs), (std::vector<std::string>{"theirs-110", "theirs-100", "theirs-90", "theirs-80",
                                                       "theirs-70", "theirs-60", "theirs-50", "theirs-40",
                                                       "theirs-30", "theirs-20", "theirs-10", "theirs-0"}));
}

TEST_F(JobMethodsTest, ListSkipsJobsTheStoreNoLongerHas) {
  for (int i = 0; i < 4; ++i) plant_job("job-" + std::to_string(i), "ready", "", "", session_);
  // Rows are deleted behind the server's back through the raw connection, so the pages must cope
  // with ids whose jobs are gone.
  ASSERT_TRUE(raw_.exec("DELETE FROM jobs WHERE job_id IN ('job-3','job-1')"));
  const json page = list({{"limit", 2}});
  // The limit of 2 covers job-3 and job-2 before the missing job is dropped. The page comes back
  // short yet still carries a cursor, because more jobs may follow.
  EXPECT_EQ(ids_of(page), (std::vector<std::string>{"job-2"})) << "fewer items than the limit";
  ASSERT_TRUE(page["next_cursor"].is_string());
  // The next window, job-1 and job-0, loses job-1 the same way.
  EXPECT_EQ(ids_of(list({{"limit", 2}, {"cursor", page["next_cursor"]}})), (std::vector<std::string>{"job-0"}));
  EXPECT_EQ(code_of(rpc(session_, "converter.job.get", {{"job_id", "job-3"}})), "agent.job.not_found");

  // Once the job store fails, each method answers with its own *_failed code rather than a shared
  // one, and the list failure is marked retryable.
  store_->db.poison_for_testing();
  auto failed = rpc(session_, "converter.job.list", json::object());
  EXPECT_EQ(code_of(failed), "agent.job.list_failed");
  EXPECT_TRUE(failed.error().retryable);
  EXPECT_EQ(code_of(rpc(session_, "converter.job.get", {{"job_id", "job-2"}})), "agent.job.get_failed");
  EXPECT_EQ(code_of(rpc(session_, "converter.job.retry", {{"job_id", "job-2"}, {"idempotency_key", "k"}})),
            "agent.job.retry_failed");
  // With both databases failing, list and get report the state database, so that check comes
  // before any job store access.
  state_->database.poison_for_testing();
  EXPECT_EQ(code_of(rpc(session_, "converter.job.list", json::object())), "agent.state.database");
  EXPECT_EQ(code_of(rpc(session_, "converter.job.get", {{"job_id", "job-2"}})), "agent.state.database");
}

TEST_F(JobMethodsTest, AnotherSessionsJobIsNotFoundByAnyJobMethod) {
  plant_job("job-theirs", "ready", (in_ / "city.obj").string(), "{}", other_);
  plant_job("job-desktop", "ready", (in_ / "city.obj").string(), "{}");
  // Every method that takes a job_id, each with the other parameters it needs, so that ownership
  // is the only reason for refusal.
  const std::vector<std::pair<std::string, json>> methods = {
      {"converter.job.get", json::object()},
      {"converter.job.retry", {{"idempotency_key", "k"}}},
      {"converter.job.cancel", json::object()},
      {"converter.report.get", json::object()},
      {"converter.artifact.get", json::object()},
      {"converter.export.get", json::object()},
  };
  for (const auto& [method, extra] : methods) {
    // Covers another session's job, one planted with no session argument, an unknown id, a
    // non-text id and an empty id: each must give the same not-found answer, so the agent cannot
    // tell a foreign job from an absent one.
    for (const json& job_id : {json("job-theirs"), json("job-desktop"), json("job-none"), json(7), json("")}) {
      // Copies extra so that each id starts from the method's own parameters.
      json params = extra;
      params["job_id"] = job_id;
      auto answer = rpc(session_, method, params);
      EXPECT_EQ(code_of(answer), "agent.job.not_found") << method << " " << job_id;
      // The error fields exist only on failure; an unexpected success has already failed the code
      // check above.
      if (!answer) {
        EXPECT_EQ(answer.error().kind, "job_not_found");
        EXPECT_FALSE(answer.error().retryable);
      }
    }
  }
  // Refused retries leave no audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE method='converter.job.retry'"), 0);
  // The owner can still read the job, so the refusals depend on the caller, not on the job.
  EXPECT_EQ(code_of(rpc(other_, "converter.job.get", {{"job_id", "job-theirs"}})), "ok");
}

TEST_F(JobMethodsTest, GetAnswersTheAgentView) {
  const std::string id = submit_job_of(session_, {{"output_content", "abc"}});
  const JobRecord done = wait_done(id);
  ASSERT_EQ(done.status, "ready");
  auto got = rpc(session_, "converter.job.get", {{"job_id", id}});
  ASSERT_TRUE(got) << code_of(got);
  // The whole object is compared, so any added field such as a path or engine output fails the
  // test; times and message come from the stored record.
  EXPECT_EQ(got->result, (json{{"attempts", 1},
                               {"created_at", done.created_at},
                               {"finished_at", *done.finished_at},
                               {"format", "obj"},
                               {"input_name", "city.obj"},
                               {"job_id", id},
                               {"message", done.message},
                               {"overwrite", false},
                               {"progress", 100},
                               {"started_at", *done.started_at},
                               {"status", "ready"},
                               {"to", "glb"}}));
}

TEST_F(JobMethodsTest, RetryRequeuesAStoppedJobAndIsAudited) {
  // A job made to fail through an exit code gives a stopped job that retry may requeue.
  const std::string id = submit_job_of(session_, {{"exit_code", 3}});
  ASSERT_EQ(wait_done(id).status, "failed");
  auto retried = rpc(session_, "converter.job.retry", {{"job_id", id}, {"idempotency_key", "any"}});
  ASSERT_TRUE(retried) << code_of(retried);
  EXPECT_EQ(retried->result["job_id"], id);
  const std::string status = retried->result["status"];
  // The rerun may already have started, or failed again, by the time the answer is built, so each
  // of these is accepted.
  EXPECT_TRUE(status == "queued" || status == "running" || status == "failed") << status;
  EXPECT_FALSE(retried->result.contains("stderr"));
  const JobRecord again = wait_done(id);
  // The retry reuses the same job record, so attempts rises from 1 to 2 and the id does not
  // change.
  EXPECT_EQ(again.attempts, 2);
  EXPECT_EQ(again.status, "failed");

  auto audit = raw_.prepare("SELECT session_id,object_id,summary_json FROM audit_events WHERE method='converter.job.retry'");
  ASSERT_TRUE(audit->step().value());
  EXPECT_EQ(audit->text(0).value(), session_);
  EXPECT_EQ(audit->text(1).value(), id);
  // The audit summary holds exactly the status that the retry answered.
  EXPECT_EQ(json::parse(audit->text(2).value()), (json{{"status", status}}));
  // Exactly one audit row exists for the single retry so far.
  EXPECT_FALSE(audit->step().value());
  // The retry's idempotency key "any" is not stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM idempotency_keys"), 1) << "only the submit's key";

  // A finished job is answered unchanged, and the call is audited all the same.
  const std::string ready = submit_job_of(session_);
  ASSERT_EQ(wait_done(ready).status, "ready");
  auto unchanged = rpc(session_, "converter.job.retry", {{"job_id", ready}, {"idempotency_key", "any"}});
  ASSERT_TRUE(unchanged) << code_of(unchanged);
  EXPECT_EQ(unchanged->result["status"], "ready");
  EXPECT_EQ(unchanged->result["attempts"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE method='converter.job.retry' AND object_id='" + ready +
                  "' AND summary_json='{\"status\":\"ready\"}'"),
            1);

  // A stored request the store cannot read again: the host's failure, not audited.
  plant_job("job-planted", "failed", "", "", session_);
  auto refused = rpc(session_, "converter.job.retry", {{"job_id", "job-planted"}, {"idempotency_key", "k"}});
  EXPECT_EQ(code_of(refused), "agent.job.retry_failed");
  EXPECT_TRUE(refused.error().retryable);
  // One row for the failed job's retry and one for the ready job; the refused call added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE method='converter.job.retry'"), 2);
}

TEST_F(JobMethodsTest, CancelOnlyWhatCanStillStop) {
  const std::string id = submit_job_of(session_, {{"hang", true}});
  // The job hangs, so cancel finds it running; waiting for that state keeps the first cancel from
  // racing the job's start.
  ASSERT_TRUE(testing::eventually([&] { return load_job(*store_, id).value()->status == "running"; }));
  auto cancelled = rpc(session_, "converter.job.cancel", {{"job_id", id}});
  ASSERT_TRUE(cancelled) << code_of(cancelled);
  EXPECT_EQ(cancelled->result, (json{{"job_id", id}, {"status", "cancelling"}}));
  auto second = rpc(session_, "converter.job.cancel", {{"job_id", id}});
  // A job already cancelling cannot be cancelled again; this is a state conflict and not
  // retryable.
  EXPECT_EQ(code_of(second), "agent.job.cannot_cancel");
  EXPECT_EQ(second.error().kind, "job_state_conflict");
  EXPECT_FALSE(second.error().retryable);
  EXPECT_EQ(wait_done(id).status, "cancelled");
  // Once cancelled, it still cannot be cancelled.
  EXPECT_EQ(code_of(rpc(session_, "converter.job.cancel", {{"job_id", id}})), "agent.job.cannot_cancel");

  const std::string finished = submit_job_of(session_);
  ASSERT_EQ(wait_done(finished).status, "ready");
  EXPECT_EQ(code_of(rpc(session_, "converter.job.cancel", {{"job_id", finished}})), "agent.job.cannot_cancel");
  // The refused cancel left the finished job's status as it was.
  EXPECT_EQ(load_job(*store_, finished).value()->status, "ready");
}

TEST_F(JobMethodsTest, SubmitReadAndCancelOverTheSocket) {
  auto started = start_agent_pipe_server(state_);
  ASSERT_TRUE(started) << started.error();
  auto client = testing::AgentTestClient::connect(*started);
  ASSERT_TRUE(client);
  auto session = testing::pair_and_open(*state_, *client);
  ASSERT_TRUE(session);
  // Over the socket each request must carry the protocol version and the session id, which rpc()
  // supplies in the in-process tests.
  const auto params = [&](json p) {
    p["protocol_version"] = "1.0";
    p["session_id"] = session->session_id;
    return p;
  };
  // Scopes of the server's own time.
  const std::string in_scope = grant_scope(*state_, in_.string(), unix_now()).value().scope_id;
  const std::string out_scope = grant_scope(*state_, out_.string(), unix_now()).value().scope_id;
  // The last argument of each call is a distinct number, 2 to 8.
  const json plan = client->call("converter.plan.create",
                                 params({{"input", "city.obj"}, {"output", "city.glb"}, {"input_scope_id", in_scope},
                                         {"output_scope_id", out_scope}, {"src_format", "obj"}, {"dst_format", "glb"},
                                         {"params", {{"hang", true}}}}),
                                 2);
  ASSERT_TRUE(plan.contains("result")) << plan;
  // The plan must be approved before submit, which takes both its plan_id and approval_id.
  approve(plan["result"]);
  const json submitted = client->call(
      "converter.job.submit",
      params({{"plan_id", plan["result"]["plan_id"]}, {"approval_id", plan["result"]["approval_id"]},
              {"idempotency_key", "socket-1"}}),
      3);
  // A missing field reads as null and fails the check instead of stopping the program.
  const auto field = [](const json& answer, const char* pointer) {
    const json::json_pointer at(pointer);
    return answer.contains(at) ? answer.at(at) : json();
  };
  ASSERT_TRUE(field(submitted, "/result/job_id").is_string()) << submitted;
  const std::string id = submitted["result"]["job_id"];

  const json got = client->call("converter.job.get", params({{"job_id", id}}), 4);
  EXPECT_EQ(field(got, "/result/input_name"), "city.obj") << got;
  const json listed = client->call("converter.job.list", params(json::object()), 5);
  // The new session owns only this one job.
  ASSERT_EQ(field(listed, "/result/items").size(), 1u) << listed;
  EXPECT_EQ(field(listed, "/result/items/0/job_id"), id);
  const json early = client->call("converter.report.get", params({{"job_id", id}}), 6);
  // Over the socket the error code arrives as the error's message.
  EXPECT_EQ(field(early, "/error/message"), "agent.report.not_ready") << early;
  const json cancelled = client->call("converter.job.cancel", params({{"job_id", id}}), 7);
  EXPECT_EQ(field(cancelled, "/result/status"), "cancelling") << cancelled;
  EXPECT_EQ(wait_done(id).status, "cancelled");
  const json report = client->call("converter.report.get", params({{"job_id", id}}), 8);
  // After cancellation the report holds one item with status cancelled.
  EXPECT_EQ(field(report, "/result/items/0/status"), "cancelled") << report;
  // Checked on the get answer, which goes out over the socket.
  EXPECT_EQ(to_json_text(got).find(dir_.path().string()), std::string::npos) << got;
}

}  // namespace
}  // namespace yelt
