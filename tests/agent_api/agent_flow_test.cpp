// A paired agent on the real socket, with the desktop granting scopes and
// deciding plans, and the job event stream of a real job store.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_api/methods/desktop/desktop_approvals.h"
#include "agent_api/methods/access/path_scopes.h"
#include "agent_api/server/agent_server.h"
#include "agent_host_fixture.h"
#include "common/clock.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;
using testing::AgentTestClient;

// Fixture that adds only a helper stamping each socket request with the protocol version and the
// open session; it relies on the host fixture's state_, dir_ and event helpers.
class AgentFlowTest : public testing::AgentHostTest {
 protected:
  // Takes params by value so callers can pass a braced list, and the two keys overwrite any
  // same-named keys in it; every call below goes through it, so each request carries protocol
  // "1.0" and the session id from pair_and_open.
  json session_params(const testing::OpenedTestSession& s, json params) {
    params["protocol_version"] = "1.0";
    params["session_id"] = s.session_id;
    return params;
  }
};

TEST_F(AgentFlowTest, ScopesPlansDecisionsAndOwnEventsOverTheSocket) {
  // canonical resolves any links in the fixture folder's path, so the paths granted below are
  // spelled without them.
  const fs::path root = fs::canonical(dir_.path());
  fs::create_directories(root / "in");
  testing::write_file(root / "in" / "city.obj", "o");
  fs::create_directories(root / "out");

  // The server has to run before the client connects, and pairing opens the session on this one
  // client; the scope grants below go straight to state_, as the desktop would make them.
  auto started = start_agent_pipe_server(state_);
  ASSERT_TRUE(started) << started.error();
  auto connected = AgentTestClient::connect(*started);
  ASSERT_TRUE(connected);
  AgentTestClient& client = *connected;
  auto session = testing::pair_and_open(*state_, client);
  ASSERT_TRUE(session);

  // The desktop grants the input file and the output folder.
  auto input_scope = grant_input_scope((root / "in" / "city.obj").string(), *state_);
  ASSERT_TRUE(input_scope) << input_scope.error();
  auto output_scope = grant_output_scope((root / "out" / "city.glb").string(), *state_);
  ASSERT_TRUE(output_scope) << output_scope.error();

  // Both plans are built from identical parameters and differ only in request id (2, then 3), so
  // the order of the calls decides which one is newest in the pending list.
  auto create = [&](int id) {
    return client.call("converter.plan.create",
                       session_params(*session, {{"input", "city.obj"},
                                                 {"output", "city.glb"},
                                                 {"input_scope_id", input_scope->scope_id},
                                                 {"output_scope_id", output_scope->scope_id},
                                                 {"src_format", "obj"},
                                                 {"dst_format", "glb"},
                                                 {"params", {{"y_up", true}}}}),
                       id);
  };
  // The answer names the input by file name only and says the plan waits for the desktop's
  // approval.
  const json approved_plan = create(2);
  ASSERT_TRUE(approved_plan.contains("result")) << approved_plan;
  EXPECT_EQ(approved_plan["result"]["input_name"], "city.obj");
  EXPECT_EQ(approved_plan["result"]["requires_approval"], true);
  const json rejected_plan = create(3);
  ASSERT_TRUE(rejected_plan.contains("result")) << rejected_plan;

  // The desktop sees both waiting, newest first, and decides.
  auto pending = list_pending_approvals(*state_);
  ASSERT_TRUE(pending) << pending.error();
  // Both plans are still pending; newest first puts the second plan (id 3) at index 0 and the
  // first at index 1.
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0]["plan_id"], rejected_plan["result"]["plan_id"]);
  EXPECT_EQ((*pending)[1]["plan_id"], approved_plan["result"]["plan_id"]);
  // Decisions are made on state_ directly, not over the socket, stamped with the current Unix
  // time.
  ASSERT_TRUE(decide_plan(*state_, approved_plan["result"]["plan_id"], "approved", unix_now()));
  ASSERT_TRUE(decide_plan(*state_, rejected_plan["result"]["plan_id"], "rejected", unix_now()));
  EXPECT_TRUE(list_pending_approvals(*state_).value().empty());

  // The agent can no longer reject what the desktop decided.
  const json late = client.call(
      "converter.plan.approve",
      session_params(*session, {{"plan_id", approved_plan["result"]["plan_id"]},
                                {"approval_id", approved_plan["result"]["approval_id"]},
                                {"decision", "rejected"}}),
      4);
  // The approval was already decided on the desktop, so a later agent decision on the same
  // approval id is answered as stale and does not overturn it.
  EXPECT_EQ(late["error"]["message"], "agent.approval.stale") << late;
  const json preview = client.call(
      "converter.plan.preview", session_params(*session, {{"plan_id", approved_plan["result"]["plan_id"]}}), 5);
  // After the decision the plan still previews, with the same digest that creation returned.
  EXPECT_EQ(preview["result"]["plan_digest"], approved_plan["result"]["plan_digest"]) << preview;

  // The event stream: its own job, the desktop's job and another agent's job.
  ASSERT_TRUE(record_agent_job(*state_, session->session_id, "job-own"));
  ASSERT_TRUE(record_agent_job(*state_, "ses-other", "job-other"));
  const json subscribed = client.call(
      "events.subscribe", session_params(*session, {{"topics", {"converter.job.event"}}}), 6);
  ASSERT_TRUE(subscribed.contains("result")) << subscribed;
  const std::string sub = subscribed["result"]["subscription_id"];
  // All four events are inserted after subscribing; only the two for job-own should come back, in
  // insertion order (queued, then ready).
  insert_event("job-desk", job_payload("job-desk"));
  insert_event("job-own", job_payload("job-own", "queued"));
  insert_event("job-other", job_payload("job-other"));
  insert_event("job-own", job_payload("job-own", "ready"));
  const json events = client.call(
      "events.next", session_params(*session, {{"subscription_id", sub}, {"wait_ms", 2000}}), 7);
  ASSERT_TRUE(events.contains("result")) << events;
  ASSERT_EQ(events["result"]["items"].size(), 2u) << events;
  EXPECT_EQ(events["result"]["items"][0]["job"]["status"], "queued");
  EXPECT_EQ(events["result"]["items"][1]["job"]["status"], "ready");
  // next_sequence is expected to be 4 after four insertions, so events filtered out for other jobs
  // still advance the cursor.
  EXPECT_EQ(events["result"]["next_sequence"], 4);
  EXPECT_EQ(to_json_text(events).find("/home/u"), std::string::npos) << "no path, no engine output";

  const json status = client.call("converter.auth.status", session_params(*session, json::object()), 8);
  // Nothing in this test signed in, so the status reports not authenticated.
  EXPECT_EQ(status["result"]["authenticated"], false) << status;
  const json gone = client.call("events.unsubscribe", session_params(*session, {{"subscription_id", sub}}), 9);
  // Unsubscribing with the id from events.subscribe is confirmed by unsubscribed true.
  EXPECT_EQ(gone["result"]["unsubscribed"], true) << gone;
}

}  // namespace
}  // namespace yelt
