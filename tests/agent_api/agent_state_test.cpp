/*
 * Exercises the agent's persistent state: open_agent_state creating and migrating its SQLite
 * tables, trimming the audit log by age and count when it opens, timestamps held at zero for a
 * clock before 1970, reading the engine manifest from a child process, error prefixes for each
 * failed opening step, job ownership, plan reads and audit writes, and the answers given once a
 * lock is poisoned. Each test gets its own temporary folder. open() builds state over
 * data/jobs.sqlite3 in that folder, while raw() opens a second, independent connection to the same
 * file, so a test can seed rows before an open or check what the state wrote. engine() writes
 * small shell scripts that play the engine program in the manifest cases.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent_api/methods/access/agent_state.h"
#include "agent_test_client.h"
#include "auth/auth_test_support.h"
#include "common/clock.h"
#include "support/host_stdin.h"

namespace yelt {
namespace {

using testing::TempDir;

class AgentStateTest : public ::testing::Test {
 protected:
  // The database is one folder below the temporary root, so the first open must create the data
  // folder; raw() creates it itself so that it can run before any open.
  std::string db_path() const { return (dir_ / "data" / "jobs.sqlite3").string(); }

  // The default engine path names no program, which by ManifestFromTheEngineOrTheFallback gives
  // the fallback manifest. On failure the expectation records the error text and nullptr is
  // returned, so callers check the pointer with ASSERT_TRUE.
  std::shared_ptr<AgentState> open(const std::string& engine = "/nonexistent/engine") {
    auto state = open_agent_state(engine, dir_.path().string(), db_path(), std::make_shared<testing::NullJobHost>());
    EXPECT_TRUE(state.ok()) << state.error();
    return state.ok() ? *state : nullptr;
  }

  // Opens a connection independent of any AgentState, so rows can be seeded before an open or read
  // back after one.
  Database raw() {
    std::filesystem::create_directories(dir_ / "data");
    auto db = Database::open(db_path());
    EXPECT_TRUE(db.ok());
    return std::move(*db);
  }

  // Returns column 0 of the first row as an integer, for COUNT, MIN or single-value queries; the
  // query must yield at least one row.
  static int64_t count(Database& db, const std::string& sql) {
    auto s = db.prepare(sql);
    EXPECT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(*s->step());
    return *s->int64(0);
  }

  // An engine program that checks its arguments, then prints `out` and exits with `code`.
  std::string engine(const std::string& name, const std::string& out, int code = 0) {
    // The script exits with 9 unless it gets exactly the two arguments info and --engine-manifest,
    // so a manifest read that passed anything else would get the fallback instead of `out`. printf
    // adds no newline of its own, and the noise on standard error must not reach the parsed
    // manifest. Because `out` is pasted between single quotes, it must not contain one itself.
    const auto path = dir_ / name;
    testing::write_file(path, "#!/bin/sh\n[ \"$1\" = info ] && [ \"$2\" = --engine-manifest ] && [ $# = 2 ] || exit 9\n"
                              "printf '%s' '" + out + "'\necho 'engine noise' >&2\nexit " + std::to_string(code) + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  // Holds the database, the engine scripts and the workspace root handed to open_agent_state.
  TempDir dir_;
};

// The second open runs initialization against tables that already exist and must still succeed;
// the queries then check for the five tables, the session index on conversion_plans and the
// consumed_at column.
TEST_F(AgentStateTest, FreshDatabaseGetsTheTablesAndOpensAgain) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(open());  // the column migration fails on the second open and is ignored
  Database db = raw();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
                      "('conversion_plans','approvals','idempotency_keys','agent_jobs','audit_events')"),
            5);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='conversion_plans_session'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_table_info('approvals') WHERE name='consumed_at'"), 1);
}

// A database made before consumed_at existed: opening must add the column and the approvals
// indexes, and the existing row must stay readable.
TEST_F(AgentStateTest, OlderApprovalsTableGainsConsumedAt) {
  {
    Database db = raw();
    // Seeds the old seven-column layout with one pending approval that expires at 99; the scope
    // closes this connection before the state opens.
    ASSERT_TRUE(db.exec("CREATE TABLE approvals (approval_id TEXT PRIMARY KEY, session_id TEXT NOT NULL, plan_id TEXT "
                        "NOT NULL, plan_digest TEXT NOT NULL, decision TEXT NOT NULL, expires_at INTEGER NOT NULL, "
                        "created_at INTEGER NOT NULL);"
                        "INSERT INTO approvals VALUES ('approval-1','ses-1','plan-1','d','pending',99,1);")
                    .ok());
  }
  auto state = open();
  ASSERT_TRUE(state);
  // The indexes the pending list and the removal of expired plans read through come with the column.
  Database check = raw();
  EXPECT_EQ(count(check, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='approvals' AND name IN "
                         "('approvals_plan','approvals_unused','approvals_session_unused')"),
            3);
  auto db = state->database.lock();
  // read_approval matches the approval, plan and session together.
  auto row = read_approval(**db, "approval-1", "plan-1", "ses-1");
  ASSERT_TRUE(row.ok()) << row.error();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->decision, "pending");
  EXPECT_EQ((*row)->expires_at, 99);
  // The same approval asked for under another session gives an empty answer, not an error.
  auto other_session = read_approval(**db, "approval-1", "plan-1", "ses-2");
  ASSERT_TRUE(other_session.ok());
  EXPECT_FALSE(other_session->has_value());
}

// Rows older than kAuditMaxAgeSeconds go first, then the oldest ids beyond a row cap; the expected
// counts below imply a cap of 5000 rows.
TEST_F(AgentStateTest, AuditLogIsTrimmedByAgeThenCount) {
  struct Case {
    const char* name;
    int64_t old_up_to;  // ids 1..old_up_to are older than 30 days
    int64_t rows;
    // The smallest event_id expected to survive the trim; it is unused when the table is empty.
    int64_t first_kept;
  };
  // Worked numbers: 7000 recent rows keep ids 2001..7000, which is 5000 rows; with ids 1..3999
  // past the age limit, 3001 rows remain, fewer than the cap, so only age trims; 10 rows stay
  // whole.
  const std::vector<Case> cases = {
      {"count only", 0, 7000, 2001},
      {"age leaves fewer than the cap", 3999, 7000, 4000},
      {"small table untouched", 0, 10, 1},
      {"empty table", 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty database.
    std::filesystem::remove_all(dir_ / "data");
    const int64_t now = unix_now();
    {
      Database db = raw();
      // This open only creates the tables over the fresh file; the trim under test is the one made
      // by the open after the rows are in.
      ASSERT_TRUE(open());  // creates the tables
      // A single transaction makes the 7000 inserts one commit.
      ASSERT_TRUE(db.exec("BEGIN").ok());
      auto insert = db.prepare(
          "INSERT INTO audit_events(event_id,session_id,method,object_id,summary_json,created_at) "
          "VALUES (?1,'ses','m',NULL,'{}',?2)");
      ASSERT_TRUE(insert.ok());
      // Old rows sit 5 s past the age limit and new ones 60 s inside it, so the open a moment
      // later still sees the same split.
      for (int64_t id = 1; id <= c.rows; ++id) {
        // Just past and just inside the 30-day line.
        insert->bind(1, id).bind(2, id <= c.old_up_to ? now - kAuditMaxAgeSeconds - 5 : now - kAuditMaxAgeSeconds + 60);
        ASSERT_TRUE(insert->run().ok());
        // reset lets the one prepared statement be bound and run again for the next id.
        insert->reset();
      }
      ASSERT_TRUE(db.exec("COMMIT").ok());
    }
    // This open trims the table.
    ASSERT_TRUE(open());
    Database db = raw();
    // Example: 7000 rows with first_kept 4000 give 7000 - 4000 + 1 = 3001 rows.
    const int64_t kept = c.rows == 0 ? 0 : c.rows - c.first_kept + 1;
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM audit_events"), kept) << c.name;
    if (kept > 0) {
      EXPECT_EQ(count(db, "SELECT MIN(event_id) FROM audit_events"), c.first_kept) << c.name;
    }
  }
}

// With the clock at -100, unix_now gives 0 and new rows are stamped 0; the seeded row stamped 0
// must survive the age trim on open.
TEST_F(AgentStateTest, ClockBefore1970TrimsNothingByAgeAndWritesZero) {
  {
    // Seeded under the real clock, before the fixed clock is installed.
    ASSERT_TRUE(open());
    Database db = raw();
    ASSERT_TRUE(db.exec("INSERT INTO audit_events(session_id,method,summary_json,created_at) VALUES ('s','m','{}',0)").ok());
  }
  // Holds unix_now at -100 until the end of the test.
  FixedClockForTesting clock(-100);
  EXPECT_EQ(unix_now(), 0);
  auto state = open();
  ASSERT_TRUE(state);
  ASSERT_TRUE(record_audit_event(*state, "ses-x", "converter.scope.open", std::nullopt, json::object()).ok());
  ASSERT_TRUE(record_agent_job(*state, "ses-x", "job-1").ok());
  Database db = raw();
  // Two rows: the seeded one and the new audit event. Since every new row is stamped 0, this also
  // shows that record_agent_job adds no row to audit_events.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM audit_events WHERE created_at=0"), 2);
  // The job row is stamped 0 as well.
  EXPECT_EQ(count(db, "SELECT created_at FROM agent_jobs"), 0);
}

// Any single JSON value becomes the manifest once the whitespace around it is dropped. A non-zero
// exit, text after the value, a second value, empty output, a byte-order mark before the value or
// a missing program each give the fallback.
TEST_F(AgentStateTest, ManifestFromTheEngineOrTheFallback) {
  // The manifest used when the engine cannot give one.
  const json fallback = {{"available", false}, {"engine_id", "yelt-cli"}};
  struct Case {
    const char* name;
    std::string engine_path;
    json manifest;
  };
  const std::vector<Case> cases = {
      {"object and newline", engine("a", "{\"formats\":{\"inputs\":[]}}\n"), json{{"formats", {{"inputs", json::array()}}}}},
      {"object and blanks", engine("b", " {\"x\":1} \t\n\n"), json{{"x", 1}}},
      {"array", engine("c", "[1,2]"), json::array({1, 2})},
      {"number", engine("d", "42"), json(42)},
      {"exit code 1", engine("e", "{\"x\":1}", 1), fallback},
      {"more text after", engine("f", "{\"x\":1}\nmore"), fallback},
      {"two values", engine("g", "{} {}"), fallback},
      {"empty output", engine("h", ""), fallback},
      {"byte-order mark before", engine("j", "\xEF\xBB\xBF{\"x\":1}"), fallback},
      {"missing program", (dir_ / "missing").string(), fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(read_engine_manifest(c.engine_path), c.manifest) << c.name;
  {
    // The manifest run reads the null device, never the host's standard input.
    testing::write_stdin_reporter(dir_ / "stdin-reporter");
    testing::PipeAsHostStdin host_stdin;
    EXPECT_EQ(read_engine_manifest((dir_ / "stdin-reporter").string()), (json{{"stdin", "/dev/null"}}));
  }

  // A working engine passed to open_agent_state: its manifest lands in the state's context,
  // together with scope workspace, the root passed as the second argument and no file set.
  auto state = open(engine("i", "{\"metadata\":{\"capability_directions\":[]}}"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->context.manifest, (json{{"metadata", {{"capability_directions", json::array()}}}}));
  EXPECT_EQ(state->context.scope_id, "workspace");
  EXPECT_EQ(state->context.root, dir_.path().string());
  EXPECT_FALSE(state->context.file);
}

TEST_F(AgentStateTest, AManifestRunThatNeverEndsGivesTheFallback) {
  // Prints half a manifest, starts a child of its own and waits for it for
  // ever; both carry the test folder's path on their command lines.
  const auto nap = dir_ / "nap";
  // Naming the sleep link inside the test folder puts that folder on the child's command line,
  // which the final check looks for.
  std::filesystem::create_symlink("/bin/sleep", nap);
  const auto path = dir_ / "hanging";
  // The script prints an incomplete value and never exits on its own, so only the time limit can
  // end the read.
  testing::write_file(path, "#!/bin/sh\nprintf '{\"x\":'\n'" + nap.string() + "' 1000 &\nwait\n");
  ::chmod(path.c_str(), 0755);
  // The call passes a 300 ms limit; when the limit runs out, the answer is the fallback.
  EXPECT_EQ(read_engine_manifest(path.string(), std::chrono::milliseconds(300)),
            (json{{"available", false}, {"engine_id", "yelt-cli"}}));
  // Polls until no process's command line holds the test folder's path, so both the script and its
  // sleeping child must be ended, not only the direct child.
  EXPECT_TRUE(testing::eventually([&] {
    for (const std::string& line : testing::all_command_lines()) {
      if (line.find(dir_.path().string()) != std::string::npos) return false;
    }
    return true;
  })) << "the engine and its child are gone";
}

// Each opening step prefixes its error text; rfind(prefix, 0) == 0 tests that the message starts
// with that prefix.
TEST_F(AgentStateTest, OpenFailuresNameTheirStep) {
  testing::write_file(dir_ / "file", "x");
  // A regular file stands where the database's parent folder would have to be created.
  auto no_dir = open_agent_state("e", ".", (dir_ / "file" / "sub" / "jobs.sqlite3").string(), nullptr);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().rfind("create agent database directory: ", 0), 0u) << no_dir.error();

  std::filesystem::create_directories(dir_ / "adir");
  // The database path is a directory, so the folder exists but the open fails.
  auto not_a_db = open_agent_state("e", ".", (dir_ / "adir").string(), nullptr);
  ASSERT_FALSE(not_a_db.ok());
  EXPECT_EQ(not_a_db.error().rfind("open agent database: ", 0), 0u) << not_a_db.error();

  // 4096 bytes that are not a SQLite file. The failure may show at open or only when the tables
  // are first set up, so either prefix passes.
  testing::write_file(dir_ / "garbage.sqlite3", std::string(4096, 'g'));
  auto garbage = open_agent_state("e", ".", (dir_ / "garbage.sqlite3").string(), nullptr);
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(garbage.error().rfind("initialize agent database: ", 0) == 0 ||
              garbage.error().rfind("open agent database: ", 0) == 0)
      << garbage.error();
}

// Recording the same job twice succeeds and leaves one row, and ownership is answered per session.
TEST_F(AgentStateTest, OwnershipPlansAndAudit) {
  auto state = open();
  ASSERT_TRUE(state);
  ASSERT_TRUE(record_agent_job(*state, "ses-a", "job-1").ok());
  ASSERT_TRUE(record_agent_job(*state, "ses-a", "job-1").ok());
  EXPECT_TRUE(*agent_job_owned(*state, "ses-a", "job-1"));
  EXPECT_FALSE(*agent_job_owned(*state, "ses-b", "job-1"));

  {
    Database db = raw();
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM agent_jobs"), 1);
    // Two plan rows are written directly: one with a valid request, one whose request column is
    // not JSON.
    ASSERT_TRUE(db.exec("INSERT INTO conversion_plans VALUES ('plan-1','ses-a','{\"to\":\"glb\"}','00ff','previewed',1,1);"
                        "INSERT INTO conversion_plans VALUES ('plan-2','ses-a','not json','00ff','previewed',1,1);")
                    .ok());
  }
  auto plan = read_plan(*state, "ses-a", "plan-1");
  ASSERT_TRUE(plan.ok());
  ASSERT_TRUE(plan->has_value());
  EXPECT_EQ((*plan)->request, (json{{"to", "glb"}}));
  EXPECT_EQ((*plan)->request_digest, "00ff");
  EXPECT_EQ((*plan)->status, "previewed");
  // Another session's plan reads as absent rather than as an error.
  auto foreign = read_plan(*state, "ses-b", "plan-1");
  ASSERT_TRUE(foreign.ok());
  EXPECT_FALSE(foreign->has_value());
  // A stored request that cannot be parsed is a retryable database error.
  auto broken = read_plan(*state, "ses-a", "plan-2");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code, "agent.state.database");
  EXPECT_TRUE(broken.error().retryable);

  // The summary is stored as JSON text with its keys in sorted order and its non-ASCII text
  // unescaped, as the expected string shows.
  ASSERT_TRUE(record_audit_event(*state, "ses-a", "converter.plan.create", "plan-1", json{{"z", 1}, {"a", "中"}}).ok());
  Database db = raw();
  auto row = db.prepare("SELECT session_id, method, object_id, summary_json, created_at FROM audit_events");
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(*row->step());
  EXPECT_EQ(*row->text(0), "ses-a");
  EXPECT_EQ(*row->text(1), "converter.plan.create");
  EXPECT_EQ(*row->text(2), "plan-1");
  EXPECT_EQ(*row->text(3), "{\"a\":\"中\",\"z\":1}");
  // Allows 5 s between the insert and this read.
  EXPECT_NEAR(static_cast<double>(*row->int64(4)), static_cast<double>(unix_now()), 5);
}

TEST_F(AgentStateTest, JobStoreWritesAreSeenBetweenReads) {
  // Statements are reused; a finished read must not pin an old snapshot.
  auto state = open();
  ASSERT_TRUE(state);
  ASSERT_TRUE(record_agent_job(*state, "ses-a", "job-1").ok());
  EXPECT_TRUE(*agent_job_owned(*state, "ses-a", "job-1"));  // answered from a row, not run to its end
  // A second connection writes a plan after the state's earlier read.
  Database other = raw();
  ASSERT_TRUE(other.exec("INSERT INTO conversion_plans VALUES ('plan-9','ses-a','{}','00','previewed',1,1)").ok());
  // The state's next read must see that plan.
  auto plan = read_plan(*state, "ses-a", "plan-9");
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->has_value());
}

// Poisoning a lock turns every call that takes it into an error. install returns plain text, the
// account host query returns a retryable engine_unavailable error, and the database calls return
// agent_database_error's code.
TEST_F(AgentStateTest, PoisonedLocksAnswerTheirErrors) {
  auto state = open();
  ASSERT_TRUE(state);
  auto host = std::make_shared<testing::NullAccountHost>();
  ASSERT_TRUE(install_account_host(*state, host).ok());
  auto current = current_account_host(*state);
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current->get(), host.get());
  // The job host passed at open is present.
  EXPECT_TRUE(current_job_host(*state));

  // Only the account-host lock is poisoned here; the database keeps working until its own lock is
  // poisoned below.
  state->account_host.poison_for_testing();
  auto installed = install_account_host(*state, host);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "export backend state is poisoned");
  auto poisoned = current_account_host(*state);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error().code, "agent.export.state_unavailable");
  EXPECT_EQ(poisoned.error().kind, "engine_unavailable");
  EXPECT_TRUE(poisoned.error().retryable);

  state->database.poison_for_testing();
  const AgentError expected = agent_database_error();
  EXPECT_EQ(record_audit_event(*state, "s", "m", std::nullopt, json::object()).error().code, expected.code);
  EXPECT_EQ(agent_job_owned(*state, "s", "j").error().code, expected.code);
  EXPECT_EQ(read_plan(*state, "s", "p").error().code, expected.code);
  EXPECT_EQ(record_agent_job(*state, "s", "j").error().code, expected.code);
}

}  // namespace
}  // namespace yelt
