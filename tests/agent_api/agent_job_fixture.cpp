/*
 * Extends the host fixture with an input and an output folder granted as scopes, two sessions, and
 * helpers that create, approve and submit plans and wait for jobs. SetUp fills in_, out_,
 * session_, other_ and both scope ids, which the helpers use as defaults. A plan goes through
 * create_plan, then approve through decide_plan, then submit with an idempotency key;
 * submit_job_of runs all three with a key made from keys_. plant_job writes a jobs row straight
 * through raw_, without the store.
 */
#include "agent_job_fixture.h"

#include "agent_api/methods/desktop/desktop_approvals.h"
#include "agent_api/methods/access/path_scopes.h"
#include "common/clock.h"
#include "jobs/store/job_rows.h"
#include "support/polling.h"

namespace yelt::testing {

namespace fs = std::filesystem;

void AgentJobTest::SetUp() {
  AgentHostTest::SetUp();
  // An ASSERT failing in the base SetUp only returns from it, so this stops here instead of using
  // a missing state_.
  if (HasFatalFailure()) return;
  // Canonical paths, so the granted scopes and the planted inputs name the folders as resolved.
  in_ = fs::canonical(dir_.path()) / "in";
  out_ = fs::canonical(dir_.path()) / "out";
  fs::create_directories(in_);
  fs::create_directories(out_);
  // Both files hold one byte; city.obj is the input that create_plan names by default.
  write_file(in_ / "city.obj", "o");
  write_file(in_ / "city.las", "l");
  session_ = open_session(kRequestNow);
  other_ = open_session(kRequestNow);
  // Scopes are granted straight on the state, without the desktop, at the request time.
  auto in_scope = grant_scope(*state_, in_.string(), kRequestNow);
  auto out_scope = grant_scope(*state_, out_.string(), kRequestNow);
  ASSERT_TRUE(in_scope && out_scope);
  in_scope_ = in_scope->scope_id;
  out_scope_ = out_scope->scope_id;
}

json AgentJobTest::create_plan(const std::string& session, json engine_params, json changes) {
  json params = {{"input", "city.obj"},         {"output", "city.glb"},   {"input_scope_id", in_scope_},
                 {"output_scope_id", out_scope_}, {"src_format", "obj"},   {"dst_format", "glb"},
                 {"params", std::move(engine_params)}};
  // update overwrites top-level keys, so changes such as
  // {"input":"city.las","src_format":"las","dst_format":"3dtiles"} replace those defaults, and any
  // new key is added.
  params.update(changes);
  auto answer = rpc(session, "converter.plan.create", std::move(params));
  EXPECT_TRUE(answer) << code_of(answer);
  return answer ? answer->result : json();
}

void AgentJobTest::approve(const json& plan) {
  // Decides with the clock's time, not kRequestNow.
  auto decided = decide_plan(*state_, plan.at("plan_id").get<std::string>(), "approved", unix_now());
  ASSERT_TRUE(decided) << decided.error();
}

AgentResult<JsonRpcResponse> AgentJobTest::submit(const std::string& session, const json& plan, const json& key) {
  return rpc(session, "converter.job.submit",
             {{"plan_id", plan.at("plan_id")}, {"approval_id", plan.at("approval_id")}, {"idempotency_key", key}});
}

std::string AgentJobTest::submit_job_of(const std::string& session, json engine_params, json changes) {
  const json plan = create_plan(session, std::move(engine_params), std::move(changes));
  approve(plan);
  // keys_ counts up, so each submit made here uses a new key: key-1, key-2 and so on.
  auto submitted = submit(session, plan, "key-" + std::to_string(++keys_));
  EXPECT_TRUE(submitted) << code_of(submitted);
  return submitted ? submitted->result.at("job_id").get<std::string>() : std::string();
}

JobRecord AgentJobTest::wait_done(const std::string& job_id) {
  // The job counts as done once its id has left the cancel registry; a lock that yields no guard
  // counts as not yet.
  EXPECT_TRUE(eventually([&] {
    auto g = store_->cancel_registry->entries.lock();
    return g && (*g)->count(job_id) == 0;
  })) << "job thread of " << job_id << " did not end";
  auto job = load_job(*store_, job_id);
  EXPECT_TRUE(job && *job) << job_id;
  // A job that cannot be loaded gives an empty JobRecord after a recorded failure.
  return job && *job ? **job : JobRecord{};
}

void AgentJobTest::plant_job(const std::string& job_id, const std::string& status, const std::string& output,
                             const std::string& stdout_text, const std::string& owner) {
  // Fixed columns: glb from obj, no overwrite, request_json {}, stderr engine trace; the input is
  // in_/city.obj and created_at is kRequestNow.
  auto stmt = raw_.prepare(
      "INSERT INTO jobs(job_id,input,output,dst_format,src_format,overwrite,request_json,status,message,stdout,"
      "stderr,created_at) VALUES (?1,?2,?3,'glb','obj',0,'{}',?4,?5,?6,'engine trace',?7)");
  ASSERT_TRUE(stmt) << stmt.error();
  stmt->bind(1, job_id).bind(2, (in_ / "city.obj").string()).bind(3, output).bind(4, status);
  stmt->bind(5, "message of " + job_id).bind(6, stdout_text).bind(7, kRequestNow);
  auto ran = stmt->run();
  ASSERT_TRUE(ran) << ran.error();
  // Only a given owner is recorded as the job's agent owner.
  if (!owner.empty()) {
    ASSERT_TRUE(record_agent_job(*state_, owner, job_id));
  }
}

}  // namespace yelt::testing
