// The one shared state of the agent API: its own connection to jobs.sqlite3,
// the engine context read at start, pairings and sessions, and the two hosts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_api/methods/protocol/agent_error.h"
#include "agent_api/methods/access/agent_hosts.h"
#include "common/json_io.h"
#include "common/poison_lock.h"
#include "common/result.h"
#include "common/sqlite_db.h"
#include "platform/confined_files.h"

namespace yelt {

struct EngineContext {
  std::string engine_path;
  std::string root;
  std::string scope_id;
  std::optional<std::string> file;
  json manifest;
  // The root folder as granted, to be opened again only if it is that folder.
  uint64_t root_device = 0;
  uint64_t root_inode = 0;
};

// A cached statement borrowed for one use; reset when given back, so no read
// stays open on the connection between uses.
class CachedStatement {
 public:
  explicit CachedStatement(Statement* s) : s_(s) {}
  CachedStatement(CachedStatement&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement() {
    if (s_) s_->reset();
  }
  Statement& operator*() const { return *s_; }
  Statement* operator->() const { return s_; }

 private:
  Statement* s_;
};

// The agent connection with its prepared statements, kept by their text.
class AgentDatabase {
 public:
  explicit AgentDatabase(Database db) : db_(std::move(db)) {}
  AgentDatabase() = default;
  AgentDatabase(AgentDatabase&&) = default;
  AgentDatabase& operator=(AgentDatabase&&) = default;

  Database& connection() { return db_; }
  // A statement ready for new bindings, prepared on first use.
  Result<CachedStatement> cached(const std::string& sql);

 private:
  Database db_;
  std::map<std::string, Statement, std::less<>> cache_;
};

struct PairingRequest {
  std::string challenge_id;
  std::string code;
  int64_t expires_at = 0;
};

struct AgentSession {
  std::string resume_token;
  int64_t expires_at = 0;
};

// Why a session's waiting plans were withdrawn.
inline constexpr const char* kSessionClosed = "session_closed";
inline constexpr const char* kSessionExpired = "session_expired";
inline constexpr const char* kProgramRestarted = "program_restarted";

struct EndedSession {
  std::string session_id;
  const char* reason;
};

// Guarded together by the pairing/session lock.
struct PairingSessionState {
  std::map<std::string, PairingRequest> pairings;  // by challenge id
  std::map<std::string, AgentSession> sessions;    // by session id
  // Sessions closed or expired whose waiting plans are still to be withdrawn.
  std::vector<EndedSession> ended;
};

// A folder (or one file in it) an agent may work in; canonical paths. The
// root's device and inode are those of the folder granted: a folder that took
// its place later is another one.
struct PathScope {
  std::string root;
  std::optional<std::string> file;
  int64_t expires_at = 0;
  uint64_t root_device = 0;
  uint64_t root_inode = 0;
};

// Where one session reads the job event stream from.
struct EventSubscription {
  std::string session_id;
  std::vector<std::string> topics;
  int64_t last_sequence = 0;  // never negative, never decreases
};

struct StoredPlan {
  json request;
  std::string request_digest;
  std::string status;
  // The input scope's root as granted, when the plan was made with one
  // recorded (plans of older runs have none).
  std::optional<PinnedFolder> input_root;
};

struct ApprovalRow {
  std::string decision;
  int64_t expires_at = 0;
};

class AgentState {
 public:
  AgentState(Database db, EngineContext context, std::shared_ptr<AgentJobHost> job_host)
      : database(AgentDatabase(std::move(db))), context(std::move(context)), job_host(std::move(job_host)) {}

  PoisonLock<AgentDatabase> database;
  const EngineContext context;
  PoisonLock<PairingSessionState> pairing_sessions;
  PoisonLock<std::map<std::string, PathScope>> scopes;  // by scope id
  const std::shared_ptr<AgentJobHost> job_host;
  PoisonLock<std::shared_ptr<AgentAccountHost>> account_host;
  PoisonLock<std::map<std::string, EventSubscription>> subscriptions;  // by subscription id
  // The program's data folder and private runtime folder: never a scope,
  // never a path an agent names. Set once at start.
  std::vector<std::string> private_folders;
  // jobs.sqlite3; its journals and the workspace beside it are the
  // program's own files too. Set once at start.
  std::string database_path;
};

inline constexpr const char* kPairingStatePoisoned = "pairing state is poisoned";
inline constexpr const char* kAgentDatabasePoisoned = "agent database state is poisoned";
inline constexpr int64_t kAuditMaxAgeSeconds = 2592000;
inline constexpr int64_t kAuditMaxRows = 5000;
// While the program runs the log holds at most this many rows more.
inline constexpr int64_t kAuditTrimEveryRows = 256;

// Creates the database folder, opens the agent connection, creates and
// migrates the agent tables, trims the audit log and reads the engine manifest.
Result<std::shared_ptr<AgentState>> open_agent_state(const std::string& engine_path, const std::string& working_dir,
                                                     const std::string& database_path,
                                                     std::shared_ptr<AgentJobHost> job_host);

// How long start-up waits for the engine's manifest before it uses the fallback.
inline constexpr std::chrono::milliseconds kManifestTimeout{30'000};

// The manifest the engine prints for "info --engine-manifest", or the
// fallback when it cannot be had in time (the engine's group is then killed).
json read_engine_manifest(const std::string& engine_path, std::chrono::milliseconds timeout = kManifestTimeout);

Status install_account_host(AgentState& state, std::shared_ptr<AgentAccountHost> host);
AgentResult<std::shared_ptr<AgentAccountHost>> current_account_host(AgentState& state);
std::shared_ptr<AgentJobHost> current_job_host(const AgentState& state);

// Appends one audit row; every kAuditTrimEveryRows rows, trims the log to its
// newest kAuditMaxRows.
AgentStatus record_audit_event(AgentState& state, const std::string& session_id, const std::string& method,
                               const std::optional<std::string>& object_id, json summary);
AgentResult<bool> agent_job_owned(AgentState& state, const std::string& session_id, const std::string& job_id);
AgentResult<std::optional<StoredPlan>> read_plan(AgentState& state, const std::string& session_id,
                                                 const std::string& plan_id);
// Runs on a connection whose lock the caller holds; errors are the database's texts.
Result<std::optional<ApprovalRow>> read_approval(AgentDatabase& db, const std::string& approval_id,
                                                 const std::string& plan_id, const std::string& session_id);
// Plans whose approval expired without leading to a job can never be used:
// they go with their approval and input root. Runs on a connection whose
// lock the caller holds; errors are the database's texts.
Status remove_expired_plans(AgentDatabase& db, int64_t now);
// The session's plans that have not led to a job and not expired, whatever
// their decision; on a connection whose lock the caller holds.
Result<int64_t> count_open_plans(AgentDatabase& db, const std::string& session_id, int64_t now);
AgentStatus record_agent_job(AgentState& state, const std::string& session_id, const std::string& job_id);
// The same on a connection whose lock the caller holds, for a caller that
// writes more in the same transaction.
Status insert_agent_job(AgentDatabase& db, const std::string& session_id, const std::string& job_id);

AgentError agent_database_error();

}  // namespace yelt
