// Plans and approvals: the agent's methods through the real router and the
// desktop's decision, on the agent tables of a real database file.
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "agent_api/methods/desktop/desktop_approvals.h"
#include "agent_api/methods/access/path_scopes.h"
#include "agent_api/methods/session_methods/plans.h"
#include "agent_api/methods/protocol/router.h"
#include "agent_job_fixture.h"
#include "common/clock.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The shared request time from the fixture, passed as "now" to each agent call.
constexpr int64_t T = testing::kRequestNow;

// An independent FNV-1a, to check the stored digest against the stored text.
std::string fnv1a(const std::string& bytes) {
  // Starts at the 64-bit FNV-1a offset basis; each byte is XORed in and then multiplied by the FNV
  // prime, wrapping modulo 2^64. Empty input returns the start value unchanged.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  // Sixteen hex digits plus the terminating null; %016llx keeps leading zeros, so every digest is
  // 16 characters.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

class PlansTest : public testing::AgentJobTest {
 protected:
  void SetUp() override {
    AgentJobTest::SetUp();
    // An existing file, used by cases that reach out of the input scope, so a refusal there is not
    // simply a missing file.
    write_file(dir_ / "elsewhere.obj", "o");
  }

  // A valid OBJ to GLB request. update replaces whole top-level keys with those in changes. The
  // nested params are written out of key order to show that the stored request sorts them.
  json plan_params(json changes = json::object()) {
    json p = {{"input", "city.obj"},
              {"output", "city.glb"},
              {"input_scope_id", in_scope_},
              {"output_scope_id", out_scope_},
              {"src_format", "OBJ"},
              {"dst_format", "GLB"},
              {"params", {{"b", {{"d", 3}, {"c", 2}}}, {"a", 1}}}};
    p.update(changes);
    return p;
  }

  // Creates a plan through the router at T. On failure it records a test failure and returns null
  // JSON, so indexing the result yields nulls.
  json create(const std::string& session, json changes = json::object()) {
    auto answer = call(session, "converter.plan.create", plan_params(std::move(changes)), T);
    EXPECT_TRUE(answer) << code_of(answer);
    return answer ? answer->result : json();
  }

  // Sends any decision, not only a rejection, so the tests can also try approving or sending a
  // malformed value.
  AgentResult<JsonRpcResponse> reject(const std::string& session, const json& plan, const std::string& decision) {
    return call(session, "converter.plan.approve",
                {{"plan_id", plan["plan_id"]}, {"approval_id", plan["approval_id"]}, {"decision", decision}}, T);
  }

  std::string decision_of(const std::string& approval_id) {
    auto stmt = raw_.prepare("SELECT decision FROM approvals WHERE approval_id=?1");
    stmt->bind(1, approval_id);
    EXPECT_TRUE(stmt->step().value());
    return stmt->text(0).value();
  }

  // The method name is pasted into the SQL text, so only fixed names from the tests are passed.
  int64_t audits(const std::string& method) {
    return count("SELECT COUNT(*) FROM audit_events WHERE method='" + method + "'");
  }

};

TEST_F(PlansTest, DirectionMustBeOfferedByTheManifest) {
  struct Case {
    const char* src;
    const char* dst;
    std::string code;
  };
  // Format names match without regard to case for offered directions. A direction the manifest
  // marks experimental, a reversed direction, or an empty name is refused with kind
  // capability_unavailable.
  const std::vector<Case> cases = {
      {"OBJ", "GLB", "ok"},
      {"obj", "glb", "ok"},
      {"las", "3DTiles", "ok"},                                // implemented
      {"shp", "geojson", "ok"},                                // validated
      {"obj", "gltf", "agent.plan.direction_unavailable"},     // the manifest's "OBJ" is not lower-cased
      {"fbx", "glb", "agent.plan.direction_unavailable"},      // experimental
      {"glb", "obj", "agent.plan.direction_unavailable"},      // not offered this way round
      {"", "glb", "agent.plan.direction_unavailable"},
      {"obj", "", "agent.plan.direction_unavailable"},
  };
  for (const Case& c : cases) {
    auto answer = call(session_, "converter.plan.create", plan_params({{"src_format", c.src}, {"dst_format", c.dst}}), T);
    EXPECT_EQ(code_of(answer), c.code) << c.src << " -> " << c.dst;
    if (!answer) {
      EXPECT_EQ(answer.error().kind, "capability_unavailable");
    }
  }
  // The direction is checked before the scopes, the scopes before any path.
  auto no_direction = call(session_, "converter.plan.create", plan_params({{"dst_format", "docx"}, {"input_scope_id", 1}}), T);
  EXPECT_EQ(code_of(no_direction), "agent.plan.direction_unavailable");
  struct ScopeCase {
    const char* name;
    json changes;
    std::string code;
  };
  // Both scope ids are checked before any path: with a null output scope, the escaping input is
  // never looked at. After the scopes come the input's confinement, its existence, the output's
  // parent, and finally whether the scope id is known.
  const std::vector<ScopeCase> scope_cases = {
      {"input scope not a text", {{"input_scope_id", 7}}, "agent.scope.input_missing"},
      {"output scope null, input outside too", {{"output_scope_id", nullptr}, {"input", "../elsewhere.obj"}},
       "agent.scope.output_missing"},
      {"input outside its scope", {{"input", "../elsewhere.obj"}}, "agent.scope.path_escape"},
      {"missing input", {{"input", "none.obj"}}, "agent.input.not_found"},
      {"output in a missing folder", {{"output", "no/city.glb"}}, "agent.output.parent_not_found"},
      {"unknown scope", {{"output_scope_id", "scope-x"}}, "agent.scope.unknown"},
  };
  for (const ScopeCase& c : scope_cases) {
    EXPECT_EQ(code_of(call(session_, "converter.plan.create", plan_params(c.changes), T)), c.code) << c.name;
  }
  // Only the four "ok" cases stored a plan; every refusal left the table unchanged.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversion_plans"), 4);
  EXPECT_EQ(audits("converter.plan.create"), 4) << "one audit row per created plan, none for a refusal";
}

TEST_F(PlansTest, CreateStoresTheRequestItsDigestAndOnePendingApproval) {
  const json first = create(session_, {{"overwrite", true}});
  EXPECT_TRUE(first["plan_id"].get<std::string>().starts_with("plan-"));
  EXPECT_TRUE(first["approval_id"].get<std::string>().starts_with("approval-"));
  EXPECT_EQ(first["status"], "previewed");
  EXPECT_EQ(first["input_name"], "city.obj");
  EXPECT_EQ(first["output_name"], "city.glb");
  EXPECT_EQ(first["requires_approval"], true);

  auto stmt = raw_.prepare(
      "SELECT p.request_json,p.request_digest,p.status,p.created_at,p.updated_at,p.session_id,a.plan_digest,"
      "a.decision,a.expires_at,a.created_at,a.consumed_at FROM conversion_plans p JOIN approvals a USING(plan_id) "
      "WHERE p.plan_id=?1");
  stmt->bind(1, first["plan_id"].get<std::string>());
  ASSERT_TRUE(stmt->step().value());
  const std::string text = stmt->text(0).value();
  // The stored request is canonical JSON: keys sorted at every level, paths resolved to absolute
  // ones through the scopes, and formats lower-cased under "format" and "to". Scope ids and names
  // do not appear.
  EXPECT_EQ(text, R"({"format":"obj","input":")" + (in_ / "city.obj").string() + R"(","output":")" +
                      (out_ / "city.glb").string() +
                      R"(","overwrite":true,"params":{"a":1,"b":{"c":2,"d":3}},"to":"glb"})");
  // The digest covers exactly the stored text, and the approval stores that same digest, tying the
  // decision to this request.
  EXPECT_EQ(stmt->text(1).value(), fnv1a(text));
  EXPECT_EQ(first["plan_digest"], fnv1a(text));
  EXPECT_EQ(stmt->text(2).value(), "previewed");
  const int64_t created = stmt->int64(3).value();
  // A fresh plan has updated_at equal to created_at.
  EXPECT_EQ(stmt->int64(4).value(), created);
  EXPECT_EQ(stmt->text(5).value(), session_);
  EXPECT_EQ(stmt->text(6).value(), fnv1a(text));
  EXPECT_EQ(stmt->text(7).value(), "pending");
  // The approval expires kApprovalLifetimeSeconds after its creation, and consumed_at stays null
  // until it is used.
  EXPECT_EQ(stmt->int64(8).value(), stmt->int64(9).value() + kApprovalLifetimeSeconds);
  EXPECT_TRUE(stmt->is_null(10));

  const json second = create(session_, {{"overwrite", true}});
  EXPECT_NE(second["plan_id"], first["plan_id"]);
  EXPECT_NE(second["approval_id"], first["approval_id"]);
  // A second identical request gets new ids but the same digest, because the digest depends only
  // on the request's content.
  EXPECT_EQ(second["plan_digest"], first["plan_digest"]);
  EXPECT_NE(create(session_)["plan_digest"], first["plan_digest"]) << "overwrite false is another request";
  // Re-digesting the parsed stored text gives the same value, so serialisation round-trips.
  EXPECT_EQ(digest_request(json::parse(text)), fnv1a(text));
}

TEST_F(PlansTest, PathsThatAreNotUtf8CannotBeStoredInAPlan) {
  // A folder picked on the desktop whose name is not UTF-8: the stored request
  // could only name it with U+FFFD, that is another folder.
  const fs::path latin = in_ / "caf\xE9";
  // The folder name holds a lone 0xE9 byte, which is not valid UTF-8.
  fs::create_directories(latin);
  write_file(latin / "city.obj", "o");
  // The scope itself can be granted and resolved, since path scopes keep raw bytes.
  const std::string scope = grant_scope(*state_, latin.string(), T).value().scope_id;
  EXPECT_EQ(resolve_scoped_path(*state_, scope, "city.obj", ScopedPathKind::kInput, T).value(),
            (latin / "city.obj").string());
  // Plan creation refuses paths it cannot store as UTF-8 text. As the input scope the folder gives
  // input not_found; as the output scope it gives invalid_path.
  EXPECT_EQ(code_of(call(session_, "converter.plan.create", plan_params({{"input_scope_id", scope}}), T)),
            "agent.input.not_found");
  EXPECT_EQ(code_of(call(session_, "converter.plan.create", plan_params({{"output_scope_id", scope}}), T)),
            "agent.output.invalid_path");
  // Over the socket: an output whose bytes the frame's decoding replaced.
  json params = plan_params({{"output", "city\xEF\xBF\xBD.glb"}});
  params["protocol_version"] = "1.0";
  params["session_id"] = session_;
  // Built by hand so the last field, which marks that the frame's decoding replaced invalid bytes,
  // can be set to true. protocol_version and session_id therefore go into the params directly.
  JsonRpcRequest replaced{"2.0", 1, "converter.plan.create", params, std::nullopt, true};
  EXPECT_EQ(code_of(route_agent_request(*state_, replaced, T)), "agent.output.invalid_path");
  // Neither refusal stored a plan.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversion_plans"), 0);
  // The same name written as U+FFFD by the agent itself is a name like any other.
  replaced.replaced_invalid_utf8 = false;
  // With the flag cleared, the same bytes are accepted: the refusal follows the flag, not the
  // character.
  EXPECT_EQ(code_of(route_agent_request(*state_, replaced, T)), "ok");
}

TEST_F(PlansTest, PreviewBelongsToTheCreatingSession) {
  const json plan = create(session_);
  auto preview = call(session_, "converter.plan.preview", {{"plan_id", plan["plan_id"]}}, T);
  ASSERT_TRUE(preview) << code_of(preview);
  // The preview carries file names only, not their folders, together with the ids, the digest and
  // the status.
  EXPECT_EQ(preview->result, (json{{"approval_id", plan["approval_id"]},
                                   {"input_name", "city.obj"},
                                   {"output_name", "city.glb"},
                                   {"plan_digest", plan["plan_digest"]},
                                   {"plan_id", plan["plan_id"]},
                                   {"status", "previewed"}}));
  // Another session's request gets the same not_found code as a plan id that is not text.
  EXPECT_EQ(code_of(call(other_, "converter.plan.preview", {{"plan_id", plan["plan_id"]}}, T)), "agent.plan.not_found");
  EXPECT_EQ(code_of(call(session_, "converter.plan.preview", {{"plan_id", 5}}, T)), "agent.plan.not_found");
  // Only the successful preview is audited.
  EXPECT_EQ(audits("converter.plan.preview"), 1);
}

TEST_F(PlansTest, TheAgentCanOnlyReject) {
  const json plan = create(session_);
  const std::string approval = plan["approval_id"];
  // The agent cannot approve and gets kind approval_required. The decision is matched exactly, so
  // "Rejected" is invalid. Another session's approval is reported as stale. None of these changes
  // the decision or writes an audit row.
  auto approve = reject(session_, plan, "approved");
  EXPECT_EQ(code_of(approve), "agent.approval.host_required");
  EXPECT_EQ(approve.error().kind, "approval_required");
  EXPECT_EQ(code_of(reject(session_, plan, "Rejected")), "agent.approval.decision_invalid");
  EXPECT_EQ(code_of(reject(other_, plan, "rejected")), "agent.approval.stale") << "another session's approval";
  EXPECT_EQ(decision_of(approval), "pending");
  EXPECT_EQ(audits("converter.plan.approve"), 0);

  auto rejected = reject(session_, plan, "rejected");
  ASSERT_TRUE(rejected) << code_of(rejected);
  EXPECT_EQ(rejected->result, (json{{"approval_id", approval}, {"decision", "rejected"}, {"plan_id", plan["plan_id"]}}));
  EXPECT_EQ(decision_of(approval), "rejected");
  // Once decided, the approval is no longer pending, so a second rejection is stale.
  EXPECT_EQ(code_of(reject(session_, plan, "rejected")), "agent.approval.stale");
  EXPECT_EQ(audits("converter.plan.approve"), 1);
}

TEST_F(PlansTest, ApprovalsExpireAfterTheirLastSecond) {
  // The agent's approval checks and the pending list read this clock, not the time passed to call,
  // so moving it decides what has expired.
  FixedClockForTesting clock(T);
  const json kept = create(session_);
  const json late = create(session_);
  clock.set(SystemTime(std::chrono::seconds(T + kApprovalLifetimeSeconds)));
  // At T + kApprovalLifetimeSeconds, the last second, an approval made at T is still pending and
  // can be rejected.
  EXPECT_EQ(code_of(reject(session_, kept, "rejected")), "ok");
  auto listed = list_pending_approvals(*state_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u) << "pending in its expiry second";
  // decide_plan judges expiry by the time passed to it: one second past the last second, the plan
  // has no pending approval.
  EXPECT_TRUE(decide_plan(*state_, late["plan_id"], "approved", T + kApprovalLifetimeSeconds + 1).error() ==
              "no pending approval for that plan");
  clock.set(SystemTime(std::chrono::seconds(T + kApprovalLifetimeSeconds + 1)));
  EXPECT_EQ(code_of(reject(session_, late, "rejected")), "agent.approval.stale");
  // Past the last second by the clock, nothing is listed.
  EXPECT_TRUE(list_pending_approvals(*state_).value().empty());
  // The expired approval is still stored as pending, so decide_plan called with an earlier time
  // still approves it.
  EXPECT_EQ(decide_plan(*state_, late["plan_id"], "approved", T + kApprovalLifetimeSeconds).value()["decision"],
            "approved");
}

TEST_F(PlansTest, DesktopDecisionAndAgentRejectionRace) {
  // Forty rounds give both threads a chance to win in either order.
  for (int round = 0; round < 40; ++round) {
    const json plan = create(session_);
    // The latch releases both threads together once each has arrived.
    std::latch start(2);
    // Each result is written by one thread only and read after both joins.
    Result<json> desk = fail("not run");
    AgentResult<JsonRpcResponse> agent = make_agent_error("none", "not run", false);
    std::thread desktop([&] {
      start.arrive_and_wait();
      desk = decide_plan(*state_, plan["plan_id"], "approved", unix_now());
    });
    std::thread client([&] {
      start.arrive_and_wait();
      agent = reject(session_, plan, "rejected");
    });
    desktop.join();
    client.join();
    // Exactly one side changes the pending decision; the loser sees stale or "no pending
    // approval".
    ASSERT_NE(desk.ok(), agent.ok()) << "round " << round << ": exactly one wins";
    if (desk) {
      EXPECT_EQ(agent.error().code, "agent.approval.stale");
      EXPECT_EQ(decision_of(plan["approval_id"]), "approved");
    } else {
      EXPECT_EQ(desk.error(), "no pending approval for that plan");
      EXPECT_EQ(decision_of(plan["approval_id"]), "rejected");
    }
  }
  // Each round writes exactly one audit row, under whichever method won.
  EXPECT_EQ(audits("converter.plan.decide") + audits("converter.plan.approve"), 40);
}

TEST_F(PlansTest, DesktopDecision) {
  // The person's list ends the sessions expired by the clock: the requests' time is the clock's.
  FixedClockForTesting clock(T);
  const json plan = create(session_);
  const std::string plan_id = plan["plan_id"];
  // The decision must be exactly "approved" or "rejected"; case, other verbs, trailing spaces and
  // empty text are all refused without touching the approval.
  for (const char* wrong : {"Approved", "approve", "rejected ", ""}) {
    EXPECT_EQ(decide_plan(*state_, plan_id, wrong, unix_now()).error(), "invalid decision") << wrong;
  }
  EXPECT_EQ(decision_of(plan["approval_id"]), "pending");
  // An unknown plan gets the same text as one with no pending approval.
  EXPECT_EQ(decide_plan(*state_, "plan-unknown", "approved", unix_now()).error(), "no pending approval for that plan");

  // Whatever session made it: the desktop finds the plan by its id.
  auto decided = decide_plan(*state_, plan_id, "approved", unix_now());
  ASSERT_TRUE(decided) << decided.error();
  EXPECT_EQ(*decided, (json{{"approval_id", plan["approval_id"]}, {"decision", "approved"}, {"plan_id", plan_id}}));
  EXPECT_EQ(decide_plan(*state_, plan_id, "rejected", unix_now()).error(), "no pending approval for that plan");
  // The desktop's audit row is written with session "host", the plan id as object and a summary of
  // approval id and decision, and only one such row exists.
  auto audit = raw_.prepare("SELECT session_id,object_id,summary_json FROM audit_events WHERE method='converter.plan.decide'");
  ASSERT_TRUE(audit->step().value());
  EXPECT_EQ(audit->text(0).value(), "host");
  EXPECT_EQ(audit->text(1).value(), plan_id);
  EXPECT_EQ(audit->text(2).value(), R"({"approval_id":")" + plan["approval_id"].get<std::string>() +
                                        R"(","decision":"approved"})");
  EXPECT_FALSE(audit->step().value());

  // A consumed approval is no longer pending.
  const json consumed = create(session_);
  // Setting consumed_at directly shows that a consumed approval is not pending even though its
  // decision is still "pending".
  ASSERT_TRUE(raw_.exec("UPDATE approvals SET consumed_at=1 WHERE plan_id='" + consumed["plan_id"].get<std::string>() + "'"));
  EXPECT_EQ(decide_plan(*state_, consumed["plan_id"], "approved", unix_now()).error(), "no pending approval for that plan");

  // The decision stands when the audit log cannot take it.
  const json unaudited = create(session_);
  // With the audit table gone the audit write cannot succeed, yet the decision is still committed.
  ASSERT_TRUE(raw_.exec("DROP TABLE audit_events"));
  EXPECT_TRUE(decide_plan(*state_, unaudited["plan_id"], "rejected", unix_now()));
  EXPECT_EQ(decision_of(unaudited["approval_id"]), "rejected");

  // Once poisoned, the desktop functions return plain text, and agent calls return the retryable
  // code agent.state.database.
  state_->database.poison_for_testing();
  EXPECT_EQ(decide_plan(*state_, plan_id, "approved", unix_now()).error(), "agent database state is poisoned");
  EXPECT_EQ(list_pending_approvals(*state_).error(), "agent database state is poisoned");
  auto create_poisoned = call(session_, "converter.plan.create", plan_params(), T);
  EXPECT_EQ(code_of(create_poisoned), "agent.state.database");
  EXPECT_TRUE(create_poisoned.error().retryable);
}

TEST_F(PlansTest, PendingListShowsEachPlansNewestApprovalAndNoPaths) {
  FixedClockForTesting clock(T);
  std::vector<std::string> plan_ids;
  // Creates kMaxOpenPlansPerSession plans, each one second after the previous, so their creation
  // times are strictly ordered.
  const int64_t last = kMaxOpenPlansPerSession - 1;
  for (int64_t i = 0; i <= last; ++i) {
    clock.set(SystemTime(std::chrono::seconds(T + i)));
    plan_ids.push_back(create(session_)["plan_id"]);
  }
  auto listed = list_pending_approvals(*state_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), plan_ids.size()) << "every plan that waits";
  // Newest first: the last plan created heads the list.
  EXPECT_EQ((*listed)[0]["plan_id"], plan_ids[last]);
  EXPECT_EQ((*listed)[last]["plan_id"], plan_ids[0]);
  const json& item = (*listed)[0];
  EXPECT_EQ(item["created_at"], T + last);
  EXPECT_EQ(item["expires_at"], T + last + kApprovalLifetimeSeconds);
  EXPECT_EQ(item["src_format"], "obj");
  EXPECT_EQ(item["dst_format"], "glb");
  EXPECT_EQ(item["input_name"], "city.obj");
  EXPECT_EQ(item["output_name"], "city.glb");
  EXPECT_EQ(item.size(), 8u);
  EXPECT_EQ(to_json_text(item).find(dir_.path().string()), std::string::npos);

  // A newer approval that is decided hides the plan, though an older one still waits.
  ASSERT_TRUE(raw_.exec("INSERT INTO approvals(approval_id,session_id,plan_id,plan_digest,decision,expires_at,created_at) "
                        "VALUES ('approval-newer','s','" + plan_ids[last] + "','d','rejected'," +
                        std::to_string(T + 5000) + "," + std::to_string(T + last + 1) + ")"));
  // A stored request that is not JSON, and one whose input ends in a separator.
  ASSERT_TRUE(raw_.exec("INSERT INTO conversion_plans VALUES ('plan-broken','s','{not json','d','previewed',1,1)"));
  // The input ends in "/", so its name is taken from the last non-empty part, "tiles". "to" is a
  // number and is passed through as stored.
  ASSERT_TRUE(raw_.exec("INSERT INTO conversion_plans VALUES ('plan-folder','s','{\"input\":\"/data/tiles/\",\"to\":5}','d','previewed',1,1)"));
  // Both hand-made approvals share the creation time T + 100 and expire well after every clock
  // time used here.
  for (const char* id : {"plan-broken", "plan-folder"}) {
    ASSERT_TRUE(raw_.exec(std::string("INSERT INTO approvals(approval_id,session_id,plan_id,plan_digest,decision,expires_at,created_at) "
                                      "VALUES ('approval-") + id + "','s','" + id + "','d','pending'," +
                          std::to_string(T + 5000) + "," + std::to_string(T + 100) + ")"));
  }
  listed = list_pending_approvals(*state_);
  ASSERT_TRUE(listed);
  // The plan with a newer decided approval drops out and the two hand-made plans are added.
  ASSERT_EQ(listed->size(), plan_ids.size() - 1 + 2);
  EXPECT_EQ((*listed)[0]["plan_id"], "plan-folder") << "ties broken by the later row";
  EXPECT_EQ((*listed)[1]["plan_id"], plan_ids[last - 1]) << "each session's newest first";
  EXPECT_EQ((*listed)[0]["input_name"], "tiles");
  EXPECT_EQ((*listed)[0]["dst_format"], 5) << "as stored";
  // A key missing from the stored request gives null, and unparsable JSON gives null for all four
  // fields taken from it.
  EXPECT_EQ((*listed)[0]["src_format"], nullptr);
  EXPECT_EQ((*listed)[2], (json{{"approval_id", "approval-plan-broken"},
                                {"created_at", T + 100},
                                {"dst_format", nullptr},
                                {"expires_at", T + 5000},
                                {"input_name", nullptr},
                                {"output_name", nullptr},
                                {"plan_id", "plan-broken"},
                                {"src_format", nullptr}}));
  // The hidden plan is absent even though its older approval is still pending.
  for (const json& i : *listed) EXPECT_NE(i["plan_id"], plan_ids[last]);
}

}  // namespace
}  // namespace yelt
