// Job submission: approvals in every state, idempotency keys, a refused
// request, racing submits, and the key and ownership written together.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "agent_api/methods/desktop/desktop_approvals.h"
#include "agent_api/methods/session_methods/job_submit.h"
#include "agent_api/methods/session_methods/plans.h"
#include "agent_job_fixture.h"
#include "common/clock.h"

namespace yelt {
namespace {

class JobSubmitTest : public testing::AgentJobTest {
 protected:
  // Row counters over the shared database that the fixture's raw_ connection also sees.
  int64_t jobs() { return count("SELECT COUNT(*) FROM jobs"); }
  int64_t submit_audits() { return count("SELECT COUNT(*) FROM audit_events WHERE method='converter.job.submit'"); }
  // Reads consumed_at of the plan's approval as 0 or 1. True only when the approval row exists and
  // has been consumed.
  bool consumed(const json& plan) {
    return count("SELECT consumed_at IS NOT NULL FROM approvals WHERE approval_id='" +
                 plan["approval_id"].get<std::string>() + "'") == 1;
  }
};

TEST_F(JobSubmitTest, OnlyAnApprovedUnconsumedApprovalMakesAJob) {
  // The plan has been created but not approved yet, so submitting it is stale, not retryable, and
  // leaves the approval unconsumed.
  const json plan = create_plan(session_);
  auto pending = submit(session_, plan, "k1");
  EXPECT_EQ(code_of(pending), "agent.approval.stale");
  EXPECT_EQ(pending.error().kind, "approval_stale");
  EXPECT_FALSE(pending.error().retryable);
  EXPECT_FALSE(consumed(plan));

  approve(plan);
  auto first = submit(session_, plan, "k1");
  ASSERT_TRUE(first) << code_of(first);
  const std::string job_id = first->result["job_id"];
  EXPECT_EQ(first->result["status"], "queued");
  auto stored = load_job(*store_, job_id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(first->result["created_at"], (*stored)->created_at);
  // A fresh submit answers exactly three fields: job_id, status and created_at, the last equal to
  // the stored job's.
  EXPECT_EQ(first->result.size(), 3u);
  EXPECT_TRUE(consumed(plan));
  EXPECT_EQ((*stored)->input, (in_ / "city.obj").string()) << "the plan's request";

  // Reusing a consumed approval under a new key is "required", not stale. Only the idempotency
  // key, not the approval, can bring back the first job.
  auto again = submit(session_, plan, "k2");
  EXPECT_EQ(code_of(again), "agent.approval.required") << "consumed";
  EXPECT_EQ(again.error().kind, "approval_required");

  const json rejected = create_plan(session_);
  ASSERT_TRUE(decide_plan(*state_, rejected["plan_id"], "rejected", unix_now()));
  EXPECT_EQ(code_of(submit(session_, rejected, "k3")), "agent.approval.stale");

  struct Case {
    const char* name;
    json params;
    std::string session;
    std::string code;
  };
  const json other_plan = create_plan(session_);
  approve(other_plan);
  // A mismatched or unknown approval id is "required". Another session's plan or a non-text plan
  // id is "not found", so plan lookup is scoped to the calling session.
  const std::vector<Case> cases = {
      {"unknown approval", {{"plan_id", other_plan["plan_id"]}, {"approval_id", "approval-x"}}, session_,
       "agent.approval.required"},
      {"the approval of another plan", {{"plan_id", other_plan["plan_id"]}, {"approval_id", plan["approval_id"]}},
       session_, "agent.approval.required"},
      {"another session's plan", {{"plan_id", other_plan["plan_id"]}, {"approval_id", other_plan["approval_id"]}},
       other_, "agent.plan.not_found"},
      {"plan id not a text", {{"plan_id", 5}, {"approval_id", other_plan["approval_id"]}}, session_,
       "agent.plan.not_found"},
  };
  for (const Case& c : cases) {
    json params = c.params;
    params["idempotency_key"] = "k4";
    EXPECT_EQ(code_of(rpc(c.session, "converter.job.submit", params)), c.code) << c.name;
  }
  // None of the refused calls consumed other_plan's approval or made a job.
  EXPECT_FALSE(consumed(other_plan));
  EXPECT_EQ(jobs(), 1);

  // The one job is the session's, with its key and one audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_jobs WHERE session_id='" + session_ + "' AND job_id='" + job_id + "'"), 1);
  // The key row ties key k1 to the job and to the plan's digest, which later replays compare
  // against.
  EXPECT_EQ(count("SELECT COUNT(*) FROM idempotency_keys WHERE idempotency_key='k1' AND job_id='" + job_id +
                  "' AND request_digest='" + plan["plan_digest"].get<std::string>() + "'"),
            1);
  // Exactly one audit row; its summary carries only the digest and plan id.
  auto audit = raw_.prepare("SELECT session_id,object_id,summary_json FROM audit_events WHERE method='converter.job.submit'");
  ASSERT_TRUE(audit->step().value());
  EXPECT_EQ(audit->text(0).value(), session_);
  EXPECT_EQ(audit->text(1).value(), job_id);
  EXPECT_EQ(json::parse(audit->text(2).value()),
            (json{{"digest", plan["plan_digest"]}, {"plan_id", plan["plan_id"]}}));
  EXPECT_FALSE(audit->step().value());
  // Every job made is waited on before the test ends.
  wait_done(job_id);
}

// Both approvals are given at the fixed time t. A submit at exactly t plus the lifetime still
// succeeds, and one second later it is stale, so the expiry second is inclusive.
TEST_F(JobSubmitTest, AnApprovalHoldsUpToItsExpirySecond) {
  const int64_t t = unix_now();
  FixedClockForTesting clock(t);
  const json on_time = create_plan(session_);
  const json late = create_plan(session_);
  approve(on_time);
  approve(late);
  const int64_t expires = t + kApprovalLifetimeSeconds;
  clock.set(SystemTime(std::chrono::seconds(expires)));
  auto at_expiry = submit(session_, on_time, "in time");
  ASSERT_TRUE(at_expiry) << code_of(at_expiry);
  clock.set(SystemTime(std::chrono::seconds(expires + 1)));
  EXPECT_EQ(code_of(submit(session_, late, "too late")), "agent.approval.stale");
  EXPECT_FALSE(consumed(late));
  wait_done(at_expiry->result["job_id"]);
}

// Key length is counted in bytes, not characters. 128 two-byte UTF-8 letters are 256 bytes and
// pass, while 129 are 258 bytes and fail. Non-string keys fail too, and every refusal leaves the
// approval unused.
TEST_F(JobSubmitTest, KeysAreOneTo256Bytes) {
  const auto repeated = [](const std::string& part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  struct Case {
    const char* name;
    json key;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"256 bytes", std::string(256, 'k'), true},
      {"257 bytes", std::string(257, 'k'), false},
      {"128 two-byte letters", repeated("\xc3\xa9", 128), true},
      {"129 two-byte letters", repeated("\xc3\xa9", 129), false},
      {"a number", 256, false},
      {"null", nullptr, false},
  };
  for (const Case& c : cases) {
    const json plan = create_plan(session_);
    approve(plan);
    auto answer = submit(session_, plan, c.key);
    if (c.accepted) {
      ASSERT_TRUE(answer) << c.name << ": " << code_of(answer);
      wait_done(answer->result["job_id"]);
    } else {
      EXPECT_EQ(code_of(answer), "agent.job.idempotency_invalid") << c.name;
      EXPECT_EQ(answer.error().kind, "plan_invalid");
      EXPECT_FALSE(consumed(plan)) << c.name;
    }
  }
  // Only the 256-byte and 128-letter cases made jobs.
  EXPECT_EQ(jobs(), 2);
}

TEST_F(JobSubmitTest, AKeyReplaysItsJobForTheSameDigestOnly) {
  const int64_t t = unix_now();
  FixedClockForTesting clock(t);
  const json plan = create_plan(session_);
  approve(plan);
  auto first = submit(session_, plan, "order-1");
  ASSERT_TRUE(first) << code_of(first);
  // A replay has a different shape from the first answer: the flag idempotent_replay, the same
  // job_id and status "accepted", with no created_at.
  const json replay = {{"idempotent_replay", true}, {"job_id", first->result["job_id"]}, {"status", "accepted"}};

  auto again = submit(session_, plan, "order-1");
  ASSERT_TRUE(again) << code_of(again);
  EXPECT_EQ(again->result, replay);
  // Long after the approval expired, and consumed as it is: still the replay.
  clock.set(SystemTime(std::chrono::seconds(t + kApprovalLifetimeSeconds + 60)));
  again = submit(session_, plan, "order-1");
  ASSERT_TRUE(again) << code_of(again);
  EXPECT_EQ(again->result, replay);
  clock.set(SystemTime(std::chrono::seconds(t)));

  // Another plan with the same request is the same digest: the replay, and its approval stays unused.
  const json same = create_plan(session_);
  // The digest follows the request, not the plan id, so a second plan for the same request shares
  // it.
  ASSERT_EQ(same["plan_digest"], plan["plan_digest"]);
  approve(same);
  again = submit(session_, same, "order-1");
  ASSERT_TRUE(again) << code_of(again);
  EXPECT_EQ(again->result, replay);
  EXPECT_FALSE(consumed(same));

  // Another request under the same key is a conflict; its approval stays unused too.
  const json different = create_plan(session_, {{"output_content", "other"}});
  ASSERT_NE(different["plan_digest"], plan["plan_digest"]);
  approve(different);
  auto conflict = submit(session_, different, "order-1");
  EXPECT_EQ(code_of(conflict), "agent.job.idempotency_conflict");
  EXPECT_EQ(conflict.error().kind, "idempotency_conflict");
  EXPECT_FALSE(conflict.error().retryable);
  EXPECT_FALSE(consumed(different));
  EXPECT_EQ(jobs(), 1);
  EXPECT_EQ(submit_audits(), 1) << "a replay writes nothing";

  // Keys belong to their session: the other session's "order-1" is a new job.
  const json theirs = create_plan(other_);
  approve(theirs);
  auto other_first = submit(other_, theirs, "order-1");
  ASSERT_TRUE(other_first) << code_of(other_first);
  EXPECT_NE(other_first->result["job_id"], first->result["job_id"]);
  EXPECT_EQ(jobs(), 2);
  wait_done(first->result["job_id"]);
  wait_done(other_first->result["job_id"]);
}

// The plan is created with valid empty params and then rewritten in the database to an array, so
// only the store refuses it at submit.
TEST_F(JobSubmitTest, ARefusedRequestLeavesTheApprovalUsable) {
  // Params that are not an object, as a plan stored before they were refused at creation has them.
  const json plan = create_plan(session_, json::object());
  ASSERT_TRUE(raw_.exec("UPDATE conversion_plans SET request_json=json_set(request_json,'$.params',json('[1,2]')) "
                        "WHERE plan_id='" + plan["plan_id"].get<std::string>() + "'"));
  approve(plan);
  // Two attempts show the refusal is repeatable: it is retryable, has no details, and keeps the
  // approval unconsumed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = submit(session_, plan, "k");
    EXPECT_EQ(code_of(refused), "agent.job.submit_failed") << "attempt " << attempt;
    EXPECT_EQ(refused.error().kind, "engine_unavailable");
    EXPECT_TRUE(refused.error().retryable);
    EXPECT_FALSE(refused.error().details);
    EXPECT_FALSE(consumed(plan));
  }
  // No job, key, ownership or audit row is left behind.
  EXPECT_EQ(jobs(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM idempotency_keys"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_jobs"), 0);
  EXPECT_EQ(submit_audits(), 0);
}

// Each round races two submits of one approval under distinct keys, so the idempotency key cannot
// turn the loser into a replay.
TEST_F(JobSubmitTest, OneApprovalSubmittedTwiceAtOnceMakesOneJob) {
  constexpr int kRounds = 12;
  std::vector<std::string> job_ids;
  for (int round = 0; round < kRounds; ++round) {
    const json plan = create_plan(session_, {{"output_content", std::to_string(round)}});
    approve(plan);
    // The latch releases both threads only after both have arrived, which makes the two submits
    // overlap.
    std::latch start(2);
    // Slots are pre-filled with a placeholder error so each has a value before its thread assigns
    // to it.
    std::vector<AgentResult<JsonRpcResponse>> answers(2, make_agent_error("none", "not run", false));
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = submit(session_, plan, "r" + std::to_string(round) + "-" + std::to_string(i));
      });
    }
    for (auto& t : threads) t.join();
    // Exactly one call succeeds; the loser finds the approval already consumed and gets
    // "required".
    ASSERT_NE(answers[0].ok(), answers[1].ok()) << "round " << round << ": exactly one wins";
    const auto& won = answers[0] ? answers[0] : answers[1];
    const auto& lost = answers[0] ? answers[1] : answers[0];
    EXPECT_EQ(lost.error().code, "agent.approval.required") << "round " << round;
    job_ids.push_back(won->result["job_id"]);
  }
  EXPECT_EQ(jobs(), kRounds);
  // One key row per round, for the winner only.
  EXPECT_EQ(count("SELECT COUNT(*) FROM idempotency_keys"), kRounds);
  for (const auto& id : job_ids) wait_done(id);
}

TEST_F(JobSubmitTest, KeyAndOwnershipAreWrittenTogether) {
  // The ownership write fails: the key is not kept either, so no replay
  // could ever name a job the session cannot see.
  ASSERT_TRUE(raw_.exec("CREATE TRIGGER refuse_owner BEFORE INSERT ON agent_jobs BEGIN SELECT RAISE(ABORT,'full'); END"));
  const json plan = create_plan(session_);
  approve(plan);
  auto failed = submit(session_, plan, "k");
  EXPECT_EQ(code_of(failed), "agent.state.database");
  EXPECT_TRUE(failed.error().retryable);
  // The store job exists, but the key row was rolled back with the failed ownership write. The
  // consumed approval also blocks any retry.
  EXPECT_EQ(jobs(), 1) << "the job was made and runs";
  EXPECT_EQ(count("SELECT COUNT(*) FROM idempotency_keys"), 0);
  EXPECT_EQ(code_of(submit(session_, plan, "k")), "agent.approval.required") << "the approval stays consumed";
  ASSERT_TRUE(raw_.exec("DROP TRIGGER refuse_owner"));

  // The key write fails: the session still owns the job it made.
  ASSERT_TRUE(raw_.exec(
      "CREATE TRIGGER refuse_key BEFORE INSERT ON idempotency_keys BEGIN SELECT RAISE(ABORT,'full'); END"));
  const json second = create_plan(session_, {{"output_content", "2"}});
  approve(second);
  EXPECT_EQ(code_of(submit(session_, second, "k2")), "agent.state.database");
  EXPECT_EQ(count("SELECT COUNT(*) FROM idempotency_keys"), 0);
  auto listed = rpc(session_, "converter.job.list", json::object());
  ASSERT_TRUE(listed) << code_of(listed);
  // The first job was never owned, so the list shows only the second.
  ASSERT_EQ(listed->result["items"].size(), 1u);
  const std::string owned = listed->result["items"][0]["job_id"];
  EXPECT_EQ(code_of(rpc(session_, "converter.job.get", {{"job_id", owned}})), "ok");
  EXPECT_EQ(jobs(), 2);

  wait_done(owned);
}

TEST_F(JobSubmitTest, APoisonedDatabaseLockRefusesBeforeAnyJob) {
  const json plan = create_plan(session_);
  approve(plan);
  // Poisoning the agent state's database lock makes the submit fail before the store is asked for
  // a job.
  state_->database.poison_for_testing();
  auto refused = submit(session_, plan, "k");
  EXPECT_EQ(code_of(refused), "agent.state.database");
  EXPECT_TRUE(refused.error().retryable);
  EXPECT_EQ(jobs(), 0);
}

TEST_F(JobSubmitTest, AHostAnswerWithoutJobIdLeavesNothingToOwn) {
  // A second agent state on the same file whose job host answers as told.
  struct ToldJobHost : testing::NullJobHost {
    json answer;
    Result<json> host_submit_job(json) override { return answer; }
  };
  const auto host = std::make_shared<ToldJobHost>();
  // Opens a second agent state on the fixture's files, with this host in place of the real one.
  auto told = open_agent_state((dir_ / "engine").string(), dir_.path().string(),
                               (dir_ / "data" / "jobs.sqlite3").string(), host);
  ASSERT_TRUE(told) << told.error();
  const auto submit_told = [&](const json& plan, const std::string& key) {
    JsonRpcRequest request;
    request.jsonrpc = "2.0";
    request.id = 1;
    request.method = "converter.job.submit";
    request.params = json{{"plan_id", plan["plan_id"]}, {"approval_id", plan["approval_id"]}, {"idempotency_key", key}};
    // Calls job_submit directly with the told state rather than through rpc, so the result is the
    // bare JSON object.
    return job_submit(SessionCall{**told, request, session_, testing::kRequestNow});
  };

  // Answers without a text job_id are each refused as retryable. The approval is still consumed,
  // because the host may have made a job, but no key or ownership row is written.
  for (const json& answer : {json{{"status", "queued"}}, json{{"job_id", 7}}, json("job-1"), json()}) {
    const json plan = create_plan(session_);
    approve(plan);
    host->answer = answer;
    auto refused = submit_told(plan, "k");
    ASSERT_FALSE(refused) << answer;
    EXPECT_EQ(refused.error().code, "agent.job.invalid_backend_response") << answer;
    EXPECT_TRUE(refused.error().retryable);
    EXPECT_TRUE(consumed(plan)) << "a job may have been made";
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM idempotency_keys"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_jobs"), 0);

  // Without "status" and "created_at" the answer fills them in.
  FixedClockForTesting clock(unix_now());
  const json plan = create_plan(session_);
  approve(plan);
  host->answer = json{{"job_id", "job-told"}};
  auto made = submit_told(plan, "k");
  ASSERT_TRUE(made) << made.error().code;
  EXPECT_EQ(*made, (json{{"created_at", unix_now()}, {"job_id", "job-told"}, {"status", "queued"}}));
  // Fields the host supplies are passed on unchanged even when their types are wrong; only missing
  // status or created_at are filled in.
  host->answer = json{{"job_id", "job-told-2"}, {"status", 5}, {"created_at", "then"}};
  const json second = create_plan(session_, {{"output_content", "2"}});
  approve(second);
  made = submit_told(second, "k2");
  ASSERT_TRUE(made) << made.error().code;
  EXPECT_EQ(*made, (json{{"created_at", "then"}, {"job_id", "job-told-2"}, {"status", 5}})) << "passed on unchanged";
}

}  // namespace
}  // namespace yelt
