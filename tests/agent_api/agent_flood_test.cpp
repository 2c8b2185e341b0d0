// One agent making plans as fast as the socket takes them, and plans with
// params of any size, on the real socket of the program as it starts: the
// person's list, the person's decision and another agent's calls go on, the
// other agent's plan is among the first the window shows, and what cannot be
// used any more leaves the database.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "agent_api/methods/access/agent_state.h"
#include "agent_api/methods/desktop/desktop_approvals.h"
#include "agent_api/methods/protocol/router.h"
#include "agent_api/methods/session_methods/plans.h"
#include "agent_api/server/agent_clients.h"
#include "agent_program_fixture.h"
#include "common/clock.h"
#include "common/sqlite_db.h"
#include "shell/app_state.h"
#include "support/null_agent_hosts.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class AgentFlood : public testing::AgentProgramTest {
 protected:
  struct Agent {
    std::optional<testing::AgentTestClient> client;
    std::string session;
  };

  void SetUp() override {
    AgentProgramTest::SetUp();
    fs::create_directories(work_ / "in");
    write_file(work_ / "in" / "tri.obj", testing::kTriangleObj);
    fs::create_directories(work_ / "out");
    ASSERT_NO_FATAL_FAILURE(start_program());
    in_scope_ = desktop_value("agent_scope_open", {{"path", (work_ / "in" / "tri.obj").string()}});
    out_scope_ = desktop_value("agent_output_scope_open", {{"path", (work_ / "out").string()}});
  }

  Agent paired() {
    pair_agent();
    Agent agent{std::move(agent_), session_id_};
    agent_.reset();
    return agent;
  }

  // Runs `body` with `who` as the fixture's agent.
  template <class Body>
  auto speaking_as(Agent& who, Body&& body) {
    std::swap(agent_, who.client);
    std::swap(session_id_, who.session);
    auto result = body();
    std::swap(agent_, who.client);
    std::swap(session_id_, who.session);
    return result;
  }

  json as(Agent& who, const std::string& method, json params) {
    return speaking_as(who, [&] { return answer(method, std::move(params)); });
  }

  json plan_by(Agent& who, const std::string& output, json params = json::object(), const std::string& dst = "glb") {
    return as(who, "converter.plan.create", {{"input", "tri.obj"},
                                             {"output", output},
                                             {"input_scope_id", in_scope_["scope_id"]},
                                             {"output_scope_id", out_scope_["scope_id"]},
                                             {"src_format", "obj"},
                                             {"dst_format", dst},
                                             {"params", std::move(params)}});
  }

  std::string submit(Agent& who, const json& plan, const std::string& key) {
    const json submitted = as(who, "converter.job.submit", {{"plan_id", plan["plan_id"]},
                                                            {"approval_id", plan["approval_id"]},
                                                            {"idempotency_key", key}});
    EXPECT_EQ(code_of(submitted), "ok") << submitted;
    return submitted.contains("result") ? submitted["result"].value("job_id", "") : "";
  }

  std::vector<json> pending() {
    return desktop_value("agent_pending_approvals", json::object()).value("items", json::array());
  }

  Database database() { return Database::open((data_folder() / "jobs.sqlite3").string()).value(); }

  int64_t rows(const std::string& sql) {
    Database db = database();
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return -1;
    auto row = stmt->step();
    if (!row || !*row) return -1;
    return stmt->int64(0).value();
  }

  json in_scope_, out_scope_;
};

TEST_F(AgentFlood, OneAgentsPlansLeaveThePersonAndTheOtherAgentsTheirTurn) {
  const int64_t t = unix_now();
  FixedClockForTesting clock(t);
  Agent other = paired();
  const json theirs = plan_by(other, "other.glb");
  ASSERT_EQ(code_of(theirs), "ok") << theirs;

  // The flooding agent gets its plans up to the limit, then a refusal that says so and may be tried again.
  Agent flooder = paired();
  std::vector<json> made;
  std::vector<json> refusals;
  for (int64_t i = 0; i < kMaxOpenPlansPerSession + 20; ++i) {
    const json a = plan_by(flooder, "flood.glb");
    (code_of(a) == "ok" ? made : refusals).push_back(a);
  }
  ASSERT_EQ(made.size(), static_cast<size_t>(kMaxOpenPlansPerSession));
  ASSERT_EQ(refusals.size(), 20u);
  const json& refused = refusals.front()["error"];
  EXPECT_EQ(refused["message"], "agent.plan.limit_reached");
  EXPECT_EQ(refused["data"]["error_code"], "plan_limit_reached");
  EXPECT_EQ(refused["data"]["retryable"], true);
  EXPECT_EQ(refused["data"]["details"]["limit"], kMaxOpenPlansPerSession);
  // The agent's own rejection frees nothing: a rejected plan stays until it expires.
  const json& rejected = made.front()["result"];
  EXPECT_EQ(code_of(as(flooder, "converter.plan.approve", {{"plan_id", rejected["plan_id"]},
                                                          {"approval_id", rejected["approval_id"]},
                                                          {"decision", "rejected"}})),
            "ok");
  EXPECT_EQ(code_of(plan_by(flooder, "flood.glb")), "agent.plan.limit_reached");

  // Every plan that waits reaches the person (all but the one rejected);
  // the other agent's is among the first rows.
  const std::vector<json> items = pending();
  ASSERT_EQ(items.size(), static_cast<size_t>(1 + kMaxOpenPlansPerSession - 1));
  EXPECT_EQ(items[0]["plan_id"], made.back()["result"]["plan_id"]) << "the flooder's newest";
  EXPECT_EQ(items[1]["plan_id"], theirs["result"]["plan_id"]) << "then the other agent's newest";

  // The person's decision and the other agent's calls go on.
  EXPECT_EQ(desktop_value("agent_decide_plan", {{"planId", theirs["result"]["plan_id"]}, {"decision", "approved"}})
                .value("decision", ""),
            "approved");
  const std::string their_job = submit(other, theirs["result"], "their-key");
  ASSERT_FALSE(their_job.empty());
  const json listed = as(other, "converter.job.list", json::object());
  ASSERT_EQ(code_of(listed), "ok") << listed;
  EXPECT_EQ(listed["result"]["items"].size(), 1u);
  EXPECT_EQ(speaking_as(other, [&] { return wait_for_job(their_job); }), "ready");

  // A plan that led to a job frees its place: the flooder may plan once more.
  const json& approved = made.back()["result"];
  desktop_value("agent_decide_plan", {{"planId", approved["plan_id"]}, {"decision", "approved"}});
  const std::string flood_job = submit(flooder, approved, "flood-key");
  ASSERT_FALSE(flood_job.empty());
  EXPECT_EQ(code_of(plan_by(flooder, "flood.glb")), "ok");
  EXPECT_EQ(code_of(plan_by(flooder, "flood.glb")), "agent.plan.limit_reached");
  EXPECT_EQ(speaking_as(flooder, [&] { return wait_for_job(flood_job); }), "ready");

  // Once expired, unused plans leave with their approvals and input roots; the
  // two that led to jobs stay for a replayed submit, and the audit log keeps every step.
  clock.set(SystemTime(std::chrono::seconds(t + kApprovalLifetimeSeconds + 1)));
  Agent later = paired();
  const json fresh = plan_by(later, "later.glb");
  ASSERT_EQ(code_of(fresh), "ok") << fresh;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM conversion_plans"), 3);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM approvals"), 3);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM plan_input_roots"), 3);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM approvals WHERE consumed_at IS NOT NULL"), 2);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM audit_events WHERE method='converter.plan.create'"),
            1 + kMaxOpenPlansPerSession + 1 + 1);
  const std::vector<json> now_waiting = pending();
  ASSERT_EQ(now_waiting.size(), 1u);
  EXPECT_EQ(now_waiting[0]["plan_id"], fresh["result"]["plan_id"]);
}

// The window's poll and the person's decision take the agent database's
// lock that every agent call takes: the pending list reads only the plans
// that wait, each through an index, however many plans came before.
TEST_F(AgentFlood, ThePendingListReadsOnlyWhatWaits) {
  Database db = database();
  auto explain = db.prepare(std::string("EXPLAIN QUERY PLAN ") + pending_approvals_query());
  ASSERT_TRUE(explain) << explain.error();
  explain->bind(1, unix_now());
  // A whole table read shows as "SCAN" and a table alias; the derived tables
  // the query names (and SQLite's own) are read whole by design.
  const std::regex table_scan(R"(^SCAN (a|w|p|newest|approvals|conversion_plans)( |$))");
  int searches = 0;
  std::string plan_text;
  for (;;) {
    auto row = explain->step();
    ASSERT_TRUE(row) << row.error();
    if (!*row) break;
    const std::string detail = explain->text(3).value();
    plan_text += detail + "\n";
    EXPECT_EQ(detail.find("CORRELATED"), std::string::npos) << "a subquery per row: " << detail;
    EXPECT_FALSE(std::regex_search(detail, table_scan)) << "a whole table read: " << detail;
    if (detail.find("USING INDEX") != std::string::npos) ++searches;
  }
  EXPECT_GE(searches, 2) << plan_text;
}

TEST_F(AgentFlood, ParamsAreHeldToWhatAConversionTakes) {
  Agent agent = paired();
  const auto sized = [](size_t bytes) {
    // {"note":"..."} is 11 bytes besides the text.
    return json{{"note", std::string(bytes - 11, 'x')}};
  };
  struct Case {
    const char* name;
    std::string dst;
    json params;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"none", "glb", json::object(), "ok"},
      {"null", "glb", nullptr, "ok"},
      {"a tile set on the globe", "3dtiles",
       {{"anchor_lon", 116.391}, {"anchor_lat", 39.907}, {"anchor_alt", 43.5}, {"use_draco", false}}, "ok"},
      {"anchors as the page's fields send them", "3dtiles",
       {{"anchor_lon", "116.391"}, {"anchor_lat", "39.907"}, {"anchor_alt", ""}}, "ok"},
      {"the page's largest form with a source's", "glb",
       {{"terrain_algorithm", "ctb"}, {"min_zoom", 0}, {"max_zoom", 18}, {"heightmap_grid", 65},
        {"max_triangles_per_tile", 10000}, {"max_error_meters", 1}, {"gzip", true}, {"src_epsg", 4547},
        {"max_points_per_tile", 50000}, {"max_level", 12}, {"dataset_name", "GeoModel"}},
       "ok"},
      {"at the limit", "glb", sized(kMaxPlanParamsBytes), "ok"},
      {"one byte over", "glb", sized(kMaxPlanParamsBytes + 1), "agent.plan.params_too_large"},
      // Within one frame of the socket.
      {"a megabyte", "glb", sized(1000 * 1000), "agent.plan.params_too_large"},
      // A conversion takes its params as an object: nothing else could ever run.
      {"a megabyte in a list", "3dtiles", json::array({std::string(1000 * 1000, 'x')}), "agent.plan.params_invalid"},
      {"a number", "glb", 17, "agent.plan.params_invalid"},
      {"a text", "glb", "use_draco", "agent.plan.params_invalid"},
      {"a list", "glb", json::array({json::object()}), "agent.plan.params_invalid"},
      {"a flag", "glb", false, "agent.plan.params_invalid"},
  };
  const auto file_size = [&] {
    std::error_code ec;
    uintmax_t total = 0;
    for (const char* name : {"jobs.sqlite3", "jobs.sqlite3-wal"}) {
      const uintmax_t size = fs::file_size(data_folder() / name, ec);
      if (!ec) total += size;
    }
    return total;
  };
  const uintmax_t before = file_size();
  int64_t accepted = 0;
  for (const Case& c : cases) {
    const json a = plan_by(agent, "p.glb", c.params, c.dst);
    EXPECT_EQ(code_of(a), c.code) << c.name << ": " << a;
    if (c.code == "ok") {
      ++accepted;
      continue;
    }
    EXPECT_EQ(a["error"]["data"]["error_code"], "plan_invalid") << c.name;
    EXPECT_EQ(a["error"]["data"]["retryable"], false) << c.name;
    if (c.code == "agent.plan.params_too_large") {
      EXPECT_EQ(a["error"]["data"]["details"]["limit_bytes"], kMaxPlanParamsBytes) << c.name;
    }
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM conversion_plans"), accepted);
  EXPECT_LT(file_size() - before, uintmax_t{1} << 20) << "no refused params were stored";
}

// No params (null) are no params: the person approves the plan and it runs.
TEST_F(AgentFlood, APlanWithNullParamsRuns) {
  Agent agent = paired();
  const json plan = plan_by(agent, "null.glb", nullptr);
  ASSERT_EQ(code_of(plan), "ok") << plan;
  desktop_value("agent_decide_plan", {{"planId", plan["result"]["plan_id"]}, {"decision", "approved"}});
  const std::string job = submit(agent, plan["result"], "null-params");
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(speaking_as(agent, [&] { return wait_for_job(job); }), "ready");
}

// An agent that previews one plan in a loop, as fast as the socket takes it:
// the audit log keeps its newest rows, and the file reuses what its trim frees.
TEST_F(AgentFlood, APreviewLoopLeavesABoundedLogAndFile) {
  Agent agent = paired();
  const json plan = plan_by(agent, "loop.glb");
  ASSERT_EQ(code_of(plan), "ok") << plan;
  const json preview = {{"protocol_version", "1.0"}, {"session_id", agent.session}, {"plan_id", plan["result"]["plan_id"]}};
  int next_id = 0;
  // Requests go out in batches without waiting for each answer, as a busy agent sends them.
  const auto previews = [&](int64_t count) {
    for (int64_t sent = 0; sent < count;) {
      const int64_t batch = std::min<int64_t>(64, count - sent);
      for (int64_t i = 0; i < batch; ++i) ASSERT_TRUE(agent.client->send_call("converter.plan.preview", preview, ++next_id));
      for (int64_t i = 0; i < batch; ++i) {
        const auto a = agent.client->read_json(std::chrono::minutes(2));
        ASSERT_TRUE(a && a->contains("result")) << (a ? a->dump() : "no answer");
      }
      sent += batch;
    }
  };
  // The file as it stands once the write-ahead log is copied back into it.
  const auto file_size = [&] {
    Database db = database();
    for (int round = 0; round < 1000; ++round) {
      auto checkpoint = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      EXPECT_TRUE(checkpoint) << checkpoint.error();
      if (!checkpoint) break;
      auto row = checkpoint->step();
      if (row && *row && checkpoint->int64(0).value() == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::file_size(data_folder() / "jobs.sqlite3");
  };
  const auto expect_bounded_log = [&] {
    const int64_t count = rows("SELECT COUNT(*) FROM audit_events");
    EXPECT_GE(count, kAuditMaxRows);
    EXPECT_LE(count, kAuditMaxRows + kAuditTrimEveryRows);
    // The newest are kept: every row from the oldest kept to the newest.
    EXPECT_EQ(rows("SELECT MAX(event_id) - MIN(event_id) + 1 FROM audit_events"), count);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM audit_events WHERE event_id=(SELECT MAX(event_id) FROM audit_events) "
                   "AND method='converter.plan.preview'"),
              1);
  };

  // The log as a long loop leaves it: as many rows as it keeps, written
  // straight into the file so that the loop through the socket can be short.
  {
    Database db = database();
    auto history = db.prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1)\n"
        "INSERT INTO audit_events(session_id,method,object_id,summary_json,created_at)\n"
        "  SELECT ?2,'converter.plan.preview',?3,'{\"status\":\"previewed\"}',?4 FROM n");
    ASSERT_TRUE(history) << history.error();
    history->bind(1, kAuditMaxRows).bind(2, agent.session).bind(3, plan["result"]["plan_id"].get<std::string>());
    history->bind(4, unix_now());
    ASSERT_TRUE(history->run());
  }
  // Past the rows the log keeps: it holds as many as the start's trim keeps, the newest.
  ASSERT_NO_FATAL_FAILURE(previews(2 * kAuditTrimEveryRows));
  expect_bounded_log();
  const uintmax_t filled = file_size();
  // Four times as many rows again: the file reuses what the trims free.
  ASSERT_NO_FATAL_FAILURE(previews(4 * kAuditTrimEveryRows));
  expect_bounded_log();
  const uintmax_t after = file_size();
  EXPECT_LE(after, filled + 16 * 1024) << "the file grew from " << filled << " to " << after << " bytes";
  // The agent's calls still work.
  EXPECT_EQ(code_of(plan_by(agent, "after.glb")), "ok");
}

// A session that ends takes its waiting plans out of the person's list, and
// the audit log says why; another agent's plan is then among the rows the
// window shows. A decision on a withdrawn plan is refused with a reason.
TEST_F(AgentFlood, AnEndedSessionsPlansLeaveThePersonsList) {
  enum class End { kClose, kExpiry, kRestart };
  struct Case {
    const char* name;
    End end;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"closed", End::kClose, kSessionClosed},
      {"expired", End::kExpiry, kSessionExpired},
      {"the program restarted", End::kRestart, kProgramRestarted},
  };
  int64_t t = unix_now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedClockForTesting clock(t);
    Agent ending = paired();
    // Its plans are made later in its session, so they outlive it.
    clock.set(SystemTime(std::chrono::seconds(t + 300)));
    in_scope_ = desktop_value("agent_scope_open", {{"path", (work_ / "in" / "tri.obj").string()}});
    out_scope_ = desktop_value("agent_output_scope_open", {{"path", (work_ / "out").string()}});
    std::vector<std::string> its_plans;
    for (int i = 0; i < 5; ++i) {
      const json plan = plan_by(ending, "ending.glb");
      ASSERT_EQ(code_of(plan), "ok") << plan;
      its_plans.push_back(plan["result"]["plan_id"]);
    }
    Agent other = paired();
    const json theirs = plan_by(other, "other.glb");
    ASSERT_EQ(code_of(theirs), "ok") << theirs;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(code_of(plan_by(ending, "ending.glb")), "ok");
    ASSERT_EQ(pending().size(), 11u);

    std::shared_ptr<AgentState> restarted;
    switch (c.end) {
      case End::kClose:
        ASSERT_EQ(code_of(as(ending, "session.close", json::object())), "ok");
        break;
      case End::kExpiry:
        clock.set(SystemTime(std::chrono::seconds(t + kSessionLifetimeSeconds + 1)));
        // The other agent keeps its session, as an agent at work does.
        ASSERT_EQ(code_of(as(other, "converter.job.list", json::object())), "ok");
        break;
      case End::kRestart: {
        // The agent state as the next start of the program opens it on the same file.
        auto opened = open_agent_state(std::getenv("YELT_CLI_BIN"), work_.string(), (data_folder() / "jobs.sqlite3").string(),
                                       std::make_shared<testing::NullJobHost>());
        ASSERT_TRUE(opened) << opened.error();
        restarted = *opened;
        break;
      }
    }
    AgentState& agents = restarted ? *restarted : *state_->agent_state;
    auto listed = list_pending_approvals(agents);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> shown;
    for (const json& item : *listed) shown.push_back(item["plan_id"]);
    for (const std::string& plan_id : its_plans) {
      EXPECT_EQ(std::count(shown.begin(), shown.end(), plan_id), 0) << plan_id;
    }
    if (c.end == End::kRestart) {
      EXPECT_TRUE(shown.empty()) << "no session of the run before is left";
    } else {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0], theirs["result"]["plan_id"]);
      // The window's own command reads the same list.
      ASSERT_EQ(pending().size(), 1u);
    }

    // The person's decision on one of them says why it cannot be taken, and changes nothing.
    auto decided = decide_plan(agents, its_plans.front(), "approved", unix_now());
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error(), "the agent session that made that plan has ended; the plan can no longer run");
    for (const std::string& plan_id : its_plans) {
      EXPECT_EQ(rows("SELECT COUNT(*) FROM approvals WHERE decision='withdrawn' AND plan_id='" + plan_id + "'"), 1);
    }
    // One audit row per withdrawn plan, with its reason.
    Database db = database();
    auto audit = db.prepare("SELECT summary_json FROM audit_events WHERE method='converter.plan.withdraw' AND object_id=?1");
    ASSERT_TRUE(audit);
    for (const std::string& plan_id : its_plans) {
      audit->bind(1, plan_id);
      auto row = audit->step();
      ASSERT_TRUE(row && *row) << plan_id;
      const json summary = parse_json(audit->text(0).value()).value();
      EXPECT_EQ(summary["reason"], c.reason);
      EXPECT_EQ(summary["session_id"], ending.session);
      audit->reset();
    }
    // A plan of a live session is still decided as before.
    if (c.end != End::kRestart) {
      auto approved = decide_plan(agents, theirs["result"]["plan_id"], "approved", unix_now());
      EXPECT_TRUE(approved) << approved.error();
    }
    t += 2 * kSessionLifetimeSeconds;
  }
}

// Every client slot taken by connections whose requests are being carried
// out: a new connection is refused before anything of it is read, and every
// request carried out is answered.
TEST_F(AgentFlood, ARequestCarriedOutIsAnswered) {
  pair_agent();
  const std::string socket_path = desktop_value("agent_connection_info", json::object())["socket_path"];
  // Plans wait for the database while the file is held: their connections are busy.
  Database holder = database();
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
  std::vector<testing::AgentTestClient> clients;
  for (unsigned i = 0; i < kMaxAgentClients + 4; ++i) {
    auto client = testing::AgentTestClient::connect(socket_path);
    ASSERT_TRUE(client);
    // A connection refused at once may already be closed to the request.
    const bool sent = client->send_call("converter.plan.create",
                                  {{"protocol_version", "1.0"},
                                   {"session_id", session_id_},
                                   {"input", "tri.obj"},
                                   {"output", "busy-" + std::to_string(i) + ".glb"},
                                   {"input_scope_id", in_scope_["scope_id"]},
                                   {"output_scope_id", out_scope_["scope_id"]},
                                   {"src_format", "obj"},
                                   {"dst_format", "glb"},
                                   {"params", json::object()}},
                                  i);
    // Read by the server, or refused: nothing of the request is left in the socket.
    for (int outq = sent ? 1 : 0; outq > 0;) {
      ASSERT_EQ(::ioctl(client->fd(), SIOCOUTQ, &outq), 0);
      if (outq > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    clients.push_back(std::move(*client));
  }
  ASSERT_TRUE(holder.exec("ROLLBACK"));

  int accepted = 0;
  int refused = 0;
  for (testing::AgentTestClient& client : clients) {
    const auto a = client.read_json(std::chrono::minutes(2));
    if (!a) {
      ++refused;
      continue;
    }
    // A plan that waited longer than the database's patience is refused as well: also an answer.
    if (code_of(*a) == "ok") ++accepted;
  }
  // Each connection past the sixteenth took the slot of one busy with its request, which still answered it.
  EXPECT_EQ(refused, 0) << "a request was read and left unanswered";
  EXPECT_EQ(rows("SELECT COUNT(*) FROM conversion_plans"), accepted) << "a plan was stored that no answer told of";
}

}  // namespace
}  // namespace yelt
