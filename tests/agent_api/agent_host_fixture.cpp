/*
 * Builds an agent state over a real SQLite job store in the test's temporary folder. It is backed
 * by a shell-script engine that answers `info` with test_manifest() and hands every other command
 * to the test engine. SetUp must run first: it fills store_, state_ and raw_, which all the
 * helpers use. Sessions come from a fresh pairing through session.open, and calls go through
 * route_agent_request with protocol_version and session_id filled in. raw_ is a second connection
 * to the same database, used to plant job_events rows and to run count queries.
 */
#include "agent_host_fixture.h"

#include <sys/stat.h>

#include "agent_api/methods/access/pairing.h"
#include "agent_api/methods/protocol/router.h"
#include "shell/agent_adapters/job_store_host.h"
#include "support/job_fixture.h"

namespace yelt::testing {

json test_manifest() {
  json directions = json::array();
  // Each tuple gives one direction whose id joins source and target, e.g. obj and glb give
  // obj-glb; the second entry keeps its upper-case source as written.
  for (const auto& [source, target, status] : {std::tuple{"obj", "glb", "released"},
                                               std::tuple{"OBJ", "gltf", "released"},
                                               std::tuple{"fbx", "glb", "experimental"},
                                               std::tuple{"las", "3dtiles", "implemented"},
                                               std::tuple{"shp", "geojson", "validated"}}) {
    directions.push_back({{"id", std::string(source) + "-" + target},
                          {"source", source},
                          {"target", target},
                          {"status", status}});
  }
  return json{{"engine_id", "yelt-cli"}, {"metadata", {{"capability_directions", directions}}}};
}

void AgentHostTest::SetUp() {
  // The script prints the manifest when its first argument is info and otherwise execs the test
  // engine with all its arguments; chmod 0755 makes it runnable.
  const auto engine = dir_ / "engine";
  // The manifest is this fixture's; conversions are the test engine's.
  write_file(engine, "#!/bin/sh\n[ \"$1\" = info ] || exec '" YELT_TEST_ENGINE "' \"$@\"\nprintf '%s' '" +
                         to_json_text(test_manifest()) + "'\n");
  ::chmod(engine.c_str(), 0755);
  const std::string db_path = (dir_ / "data" / "jobs.sqlite3").string();
  auto store = open_job_store(db_path, engine.string());
  // An ASSERT in SetUp only ends SetUp, so store_ stays null on failure, which TearDown checks
  // for.
  ASSERT_TRUE(store) << store.error();
  store_ = *store;
  // The agent state gets the same store wrapped as its job host, so jobs it submits land in the
  // database that raw_ reads.
  auto state = open_agent_state(engine.string(), dir_.path().string(), db_path, std::make_shared<JobStoreHost>(store_));
  ASSERT_TRUE(state) << state.error();
  state_ = *state;
  ASSERT_TRUE(install_account_host(*state_, std::make_shared<NullAccountHost>()));
  // Confirms the state took its manifest from the script's info answer rather than from anywhere
  // else.
  ASSERT_EQ(state_->context.manifest, test_manifest());
  // A separate connection to the same file, so tests can insert and count rows without going
  // through the store.
  auto raw = Database::open(db_path);
  ASSERT_TRUE(raw) << raw.error();
  raw_ = std::move(*raw);
}

void AgentHostTest::TearDown() {
  // store_ is null when SetUp stopped before the store was opened.
  if (store_) stop_job_threads(*store_);
}

std::string AgentHostTest::open_session(int64_t now) {
  // The ticket's challenge_id and code answer the challenge in session.open; if either step fails,
  // a failure is recorded and an empty string comes back.
  auto ticket = start_pairing(*state_, now);
  EXPECT_TRUE(ticket) << ticket.error();
  if (!ticket) return {};
  JsonRpcRequest request;
  request.jsonrpc = "2.0";
  request.id = 1;
  request.method = "session.open";
  request.params = json{{"protocol_version", "1.0"},
                        {"challenge_id", ticket->challenge_id},
                        {"challenge_response", ticket->code},
                        {"client", client_identity()}};
  auto opened = route_agent_request(*state_, request, now);
  EXPECT_TRUE(opened.ok());
  if (!opened) return {};
  return opened->result["session_id"].get<std::string>();
}

AgentResult<JsonRpcResponse> AgentHostTest::call(const std::string& session_id, const std::string& method,
                                                 json params, int64_t now) {
  // Overwrites any protocol_version or session_id the caller put in params; the request id is
  // always 9.
  params["protocol_version"] = "1.0";
  params["session_id"] = session_id;
  JsonRpcRequest request;
  request.jsonrpc = "2.0";
  request.id = 9;
  request.method = method;
  request.params = std::move(params);
  return route_agent_request(*state_, request, now);
}

std::string AgentHostTest::code_of(const AgentResult<JsonRpcResponse>& answer) {
  return answer ? std::string("ok") : answer.error().code;
}

int64_t AgentHostTest::insert_event(const std::string& job_id, const std::string& payload_text,
                                    const std::string& topic) {
  auto stmt = raw_.prepare("INSERT INTO job_events(topic,job_id,payload_json,created_at) VALUES (?1,?2,?3,?4)");
  EXPECT_TRUE(stmt);
  if (!stmt) return -1;
  // created_at is fixed at 1000; the answered row id is the event's sequence, or -1 when the
  // statement cannot be prepared.
  stmt->bind(1, topic).bind(2, job_id).bind(3, payload_text).bind(4, int64_t{1000});
  auto ran = stmt->run();
  EXPECT_TRUE(ran) << ran.error();
  return raw_.last_insert_rowid();
}

std::string AgentHostTest::job_payload(const std::string& job_id, const std::string& status) {
  // Paths are built from the job id, e.g. job j1 names input j1.obj and an output under jobs/j1;
  // only job_id and status vary between calls.
  return to_json_text(json{{"job_id", job_id},
                           {"input", "/home/u/in/" + job_id + ".obj"},
                           {"output", "/home/u/.local/share/jobs/" + job_id + "/out.glb"},
                           {"to", "glb"},
                           {"format", "obj"},
                           {"status", status},
                           {"stdout", "engine said /home/u/secret"},
                           {"stderr", "trace"},
                           {"progress", 10}});
}

int64_t AgentHostTest::count(const std::string& sql) {
  auto stmt = raw_.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  if (!stmt) return -1;
  // Reads only the first column of the first row; no row, or a value that is not an integer,
  // counts as a failure and gives -1.
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << sql;
  auto n = stmt->int64(0);
  return n ? *n : -1;
}

}  // namespace yelt::testing
