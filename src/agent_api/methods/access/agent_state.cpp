/*
 * Opens and keeps the agent API's SQLite state: plans with their input roots and approvals,
 * idempotency keys, the jobs each session submitted, and an audit log. open_agent_state creates
 * and migrates the tables, trims the log, runs the engine to read its manifest and builds the
 * shared AgentState. The row functions either take the database lock themselves and turn any
 * failure into agent_database_error, or run on an AgentDatabase whose lock the caller holds and
 * pass the database's error text up. Each SQL text is prepared once, and CachedStatement resets it
 * after every use.
 */
#include "agent_api/methods/access/agent_state.h"

#include <filesystem>

#include "agent_api/methods/access/ended_sessions.h"
#include "agent_api/methods/protocol/json_rpc.h"
#include "common/clock.h"
#include "platform/child_process.h"
#include "platform/private_dir.h"

namespace yelt {
namespace {

// Every statement is IF NOT EXISTS, so running the schema on each open leaves the tables and rows
// of an existing file as they are; input roots and approvals point to their plan through plan_id.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS conversion_plans (
  plan_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  request_json TEXT NOT NULL,
  request_digest TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS conversion_plans_session ON conversion_plans(session_id, created_at DESC);
CREATE TABLE IF NOT EXISTS plan_input_roots (
  plan_id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS approvals (
  approval_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  plan_id TEXT NOT NULL,
  plan_digest TEXT NOT NULL,
  decision TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  consumed_at INTEGER
);
CREATE TABLE IF NOT EXISTS idempotency_keys (
  session_id TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  request_digest TEXT NOT NULL,
  job_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(session_id, idempotency_key)
);
CREATE TABLE IF NOT EXISTS agent_jobs (
  session_id TEXT NOT NULL,
  job_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(session_id, job_id)
);
CREATE TABLE IF NOT EXISTS audit_events (
  event_id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  method TEXT NOT NULL,
  object_id TEXT,
  summary_json TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
)sql";

// Made after the column migration: older files gain them on their next open.
// A plan has the one approval made with it. The partial indexes hold only
// approvals not yet used by a job, so reading the waiting ones and removing
// the expired ones costs what those rows cost, whatever the history.
constexpr const char* kApprovalIndexes = R"sql(
CREATE INDEX IF NOT EXISTS approvals_plan ON approvals(plan_id);
CREATE INDEX IF NOT EXISTS approvals_unused ON approvals(expires_at) WHERE consumed_at IS NULL;
CREATE INDEX IF NOT EXISTS approvals_session_unused ON approvals(session_id, expires_at) WHERE consumed_at IS NULL;
)sql";

// The manifest used whenever the engine cannot give one; it marks the engine as not available.
json fallback_manifest() { return json{{"available", false}, {"engine_id", "yelt-cli"}}; }

// Runs at open: first the age trim, then the count trim; a failing trim leaves its rows for a
// later trim and does not stop the open.
void trim_audit_log(Database& db) {
  if (auto age = db.prepare("DELETE FROM audit_events WHERE created_at<?1")) {
    age->bind(1, unix_now() - kAuditMaxAgeSeconds);
    (void)age->run();
  }
  // Keeps only the event ids above MAX minus kAuditMaxRows: with MAX 12000 it deletes ids up to
  // 7000, leaving at most 5000 rows; on an empty table MAX is NULL and no row matches.
  if (auto count = db.prepare(
          "DELETE FROM audit_events WHERE event_id <= (\n  SELECT MAX(event_id) - ?1 FROM audit_events\n)")) {
    count->bind(1, kAuditMaxRows);
    (void)count->run();
  }
}

}  // namespace

AgentError agent_database_error() { return make_agent_error("engine_unavailable", "agent.state.database", true); }

// Looks the SQL text up and prepares it only on a miss. The CachedStatement points into the map
// node, which std::map leaves in place as other entries are added, so the caller must keep holding
// the database lock while it uses the statement.
Result<CachedStatement> AgentDatabase::cached(const std::string& sql) {
  auto found = cache_.find(sql);
  if (found == cache_.end()) {
    // A statement that fails to prepare is not stored, so the next call tries again.
    YELT_TRY(auto prepared, db_.prepare(sql));
    found = cache_.emplace(sql, std::move(prepared)).first;
  }
  return CachedStatement(&found->second);
}

json read_engine_manifest(const std::string& engine_path, std::chrono::milliseconds timeout) {
  SpawnOptions options;
  options.program = engine_path;
  options.args = {"info", "--engine-manifest"};
  options.stdout_mode = ChildOutput::kCapture;
  options.stderr_mode = ChildOutput::kCapture;
  options.die_with_host = true;
  auto run = run_and_capture(options, timeout);
  // A failed spawn, a timeout, a non-zero exit and output that is not JSON all end in the
  // fallback, so start-up never fails over the manifest.
  if (!run || run->timed_out || !run->status.success()) return fallback_manifest();
  auto parsed = parse_json(run->stdout_text);
  if (!parsed) return fallback_manifest();
  return std::move(*parsed);
}

Result<std::shared_ptr<AgentState>> open_agent_state(const std::string& engine_path, const std::string& working_dir,
                                                     const std::string& database_path,
                                                     std::shared_ptr<AgentJobHost> job_host) {
  // A bare file name has an empty parent: the file then goes in the current folder and no folder
  // is created.
  const std::filesystem::path parent = std::filesystem::path(database_path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail("create agent database directory: " + ec.message());
  }
  auto db = Database::open(database_path);
  if (!db) return fail("open agent database: " + db.error());
  if (auto schema = db->exec(kSchema); !schema) return fail("initialize agent database: " + schema.error());
  // Older files lack the column; on newer ones this fails harmlessly.
  (void)db->exec("ALTER TABLE approvals ADD COLUMN consumed_at INTEGER");
  // The indexes come after the added column: two of them filter on consumed_at, which older files
  // only have from the ALTER on.
  if (auto indexes = db->exec(kApprovalIndexes); !indexes) return fail("initialize agent database: " + indexes.error());
  trim_audit_log(*db);

  EngineContext context;
  context.engine_path = engine_path;
  context.root = working_dir;
  context.scope_id = "workspace";
  context.manifest = read_engine_manifest(engine_path);
  auto state = std::make_shared<AgentState>(std::move(*db), std::move(context), std::move(job_host));
  // Both paths are made absolute here, so later comparisons against them do not depend on the
  // current folder.
  state->private_folders = program_private_folders(std::filesystem::absolute(database_path).parent_path().string());
  state->database_path = std::filesystem::absolute(database_path).string();
  // Sessions live in memory: none that made a waiting plan is left.
  withdraw_plans_of_earlier_runs(*state, unix_now());
  return state;
}

Status install_account_host(AgentState& state, std::shared_ptr<AgentAccountHost> host) {
  auto slot = state.account_host.lock();
  // When the slot's lock reports poisoned, the host is not replaced and an error text is returned.
  if (!slot) return fail("export backend state is poisoned");
  **slot = std::move(host);
  return {};
}

AgentResult<std::shared_ptr<AgentAccountHost>> current_account_host(AgentState& state) {
  auto slot = state.account_host.lock();
  if (!slot) return make_agent_error("engine_unavailable", "agent.export.state_unavailable", true);
  // Returns a copy of the shared pointer, so the host stays alive for this caller even if another
  // host is installed meanwhile.
  return **slot;
}

// The job host is fixed at construction, so it is read without any lock.
std::shared_ptr<AgentJobHost> current_job_host(const AgentState& state) { return state.job_host; }

AgentStatus record_audit_event(AgentState& state, const std::string& session_id, const std::string& method,
                               const std::optional<std::string>& object_id, json summary) {
  auto db = state.database.lock();
  if (!db) return agent_database_error();
  std::string summary_text = to_json_text(summary);
  auto stmt = (*db)->cached(
      "INSERT INTO audit_events(session_id,method,object_id,summary_json,created_at) VALUES (?1,?2,?3,?4,?5)");
  if (!stmt) return agent_database_error();
  (**stmt).bind(1, session_id).bind(2, method).bind(3, object_id).bind(4, summary_text).bind(5, unix_now());
  if (!(**stmt).run()) return agent_database_error();
  // The count trim of the start, run every so many rows while the program
  // runs: the log keeps its newest rows, and the pages freed are reused by
  // the rows that follow, so neither the table nor the file keeps growing.
  const int64_t newest = (*db)->connection().last_insert_rowid();
  // Example: with kAuditTrimEveryRows 256 and kAuditMaxRows 5000, the row with id 5120 deletes the
  // ids up to 120 and leaves 121 to 5120; the table grows by at most 255 rows before the next
  // trim. last_insert_rowid is read under the same lock, so it is this row's id.
  if (newest % kAuditTrimEveryRows == 0) {
    auto trim = (*db)->cached("DELETE FROM audit_events WHERE event_id<=?1");
    // The row is written; a trim that fails is done by the next one.
    if (trim) {
      (**trim).bind(1, newest - kAuditMaxRows);
      (void)(**trim).run();
    }
  }
  return {};
}

// True only when this session recorded the job; another session's job reads as false, not as an
// error.
AgentResult<bool> agent_job_owned(AgentState& state, const std::string& session_id, const std::string& job_id) {
  auto db = state.database.lock();
  if (!db) return agent_database_error();
  auto stmt = (*db)->cached("SELECT 1 FROM agent_jobs WHERE session_id=?1 AND job_id=?2");
  if (!stmt) return agent_database_error();
  (**stmt).bind(1, session_id).bind(2, job_id);
  // step answers whether a row came; the statement is reset when stmt leaves scope at the return.
  auto row = (**stmt).step();
  if (!row) return agent_database_error();
  return *row;
}

AgentResult<std::optional<StoredPlan>> read_plan(AgentState& state, const std::string& session_id,
                                                 const std::string& plan_id) {
  auto db = state.database.lock();
  if (!db) return agent_database_error();
  auto stmt = (*db)->cached(
      "SELECT p.request_json, p.request_digest, p.status, r.path, r.device, r.inode FROM conversion_plans p "
      "LEFT JOIN plan_input_roots r ON r.plan_id=p.plan_id WHERE p.plan_id=?1 AND p.session_id=?2");
  if (!stmt) return agent_database_error();
  Statement& s = **stmt;
  s.bind(1, plan_id).bind(2, session_id);
  auto row = s.step();
  if (!row) return agent_database_error();
  // No plan with this id for this session, including one that belongs to another session: an empty
  // answer, not an error.
  if (!*row) return std::optional<StoredPlan>();
  auto request_text = s.text(0);
  auto digest = s.text(1);
  auto status = s.text(2);
  auto root_path = s.optional_text(3);
  auto root_device = s.optional_int64(4);
  auto root_inode = s.optional_int64(5);
  // These checks catch read errors only; each root column may still be NULL, as the LEFT JOIN
  // gives for a plan without a root row.
  if (!request_text || !digest || !status || !root_path || !root_device || !root_inode) return agent_database_error();
  auto request = parse_json(*request_text);
  if (!request) return agent_database_error();
  StoredPlan plan{std::move(*request), std::move(*digest), std::move(*status), std::nullopt};
  // A root is set only when all three columns are present; SQLite keeps integers signed, so device
  // and inode are cast back to unsigned.
  if (*root_path && *root_device && *root_inode) {
    plan.input_root = PinnedFolder{**root_path, static_cast<uint64_t>(**root_device), static_cast<uint64_t>(**root_inode)};
  }
  return std::optional<StoredPlan>(std::move(plan));
}

// Finds only an approval for this plan and session that no job has used yet; its expiry is
// returned, not checked, so the caller compares it with its own time.
Result<std::optional<ApprovalRow>> read_approval(AgentDatabase& db, const std::string& approval_id,
                                                 const std::string& plan_id, const std::string& session_id) {
  YELT_TRY(const auto stmt, db.cached("SELECT decision,expires_at FROM approvals WHERE approval_id=?1 AND plan_id=?2 "
                                      "AND session_id=?3 AND consumed_at IS NULL"));
  Statement& s = *stmt;
  s.bind(1, approval_id).bind(2, plan_id).bind(3, session_id);
  YELT_TRY(const bool row, s.step());
  if (!row) return std::optional<ApprovalRow>();
  YELT_TRY(auto decision, s.text(0));
  YELT_TRY(const int64_t expires, s.int64(1));
  return std::optional<ApprovalRow>(ApprovalRow{std::move(decision), expires});
}

// Roots and plans are removed before the approvals because both of those deletes find their plan
// ids through the expired approvals. A failing step returns at once, and a later call can repeat
// all three, since the approvals go last.
Status remove_expired_plans(AgentDatabase& db, int64_t now) {
  // A plan whose approval led to a job stays: a replayed submit reads it.
  for (const char* sql : {"DELETE FROM plan_input_roots WHERE plan_id IN\n"
                          "  (SELECT plan_id FROM approvals WHERE consumed_at IS NULL AND expires_at<?1)",
                          "DELETE FROM conversion_plans WHERE plan_id IN\n"
                          "  (SELECT plan_id FROM approvals WHERE consumed_at IS NULL AND expires_at<?1)",
                          "DELETE FROM approvals WHERE consumed_at IS NULL AND expires_at<?1"}) {
    // Expired means expires_at below `now`; an approval that ends exactly at `now` still counts as
    // open in count_open_plans, which uses >=.
    YELT_TRY(const auto stmt, db.cached(sql));
    (*stmt).bind(1, now);
    YELT_TRY_STATUS((*stmt).run());
  }
  return {};
}

Result<int64_t> count_open_plans(AgentDatabase& db, const std::string& session_id, int64_t now) {
  YELT_TRY(const auto stmt,
           db.cached("SELECT COUNT(*) FROM approvals WHERE session_id=?1 AND consumed_at IS NULL AND expires_at>=?2"));
  (*stmt).bind(1, session_id).bind(2, now);
  YELT_TRY(const bool row, (*stmt).step());
  // COUNT(*) yields one row even when nothing matches, so zero normally comes from the row itself.
  if (!row) return int64_t{0};
  return (*stmt).int64(0);
}

Status insert_agent_job(AgentDatabase& db, const std::string& session_id, const std::string& job_id) {
  // OR IGNORE makes a repeat of the same session and job no error, and the first created_at stays.
  YELT_TRY(const auto stmt, db.cached("INSERT OR IGNORE INTO agent_jobs(session_id,job_id,created_at) VALUES (?1,?2,?3)"));
  (*stmt).bind(1, session_id).bind(2, job_id).bind(3, unix_now());
  return (*stmt).run();
}

AgentStatus record_agent_job(AgentState& state, const std::string& session_id, const std::string& job_id) {
  auto db = state.database.lock();
  if (!db) return agent_database_error();
  if (!insert_agent_job(**db, session_id, job_id)) return agent_database_error();
  return {};
}

}  // namespace yelt
