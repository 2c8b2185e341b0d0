/*
 * Tests what opening the job store does to its SQLite file and workspace, using a fixed clock and
 * a captured log. Each test prepares files or rows, opens the store with `open_store_at` or
 * `open_job_store`, then checks the result through a raw connection. One group covers the schema,
 * which is laid out once and left unchanged by later opens, along with the error and notice texts.
 * Another covers readers in other processes and the upgrade of an old jobs table. The `Sweeps`
 * fixture covers the cleanup that runs on open: expired artifacts, abandoned attempt folders,
 * event trimming and the member cascade.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/clock.h"
#include "common/operational_log.h"
#include "platform/child_process.h"
#include "support/job_fixture.h"

namespace yelt {
namespace {
namespace fs = std::filesystem;
using testing::count;
using testing::exec_ok;
using testing::insert_job;
using testing::open_raw;
using testing::open_store_at;
using testing::text_of;

// A fixed instant, in seconds since the epoch, that every sweep deadline and event age in this
// file is measured from.
constexpr int64_t kNow = 1800000000;

// Lists every table and index with its SQL, sorted by name, so two opens can be compared as one
// string.
std::string schema_dump(Database& db) {
  auto stmt = db.prepare("SELECT type||' '||name||' '||ifnull(sql,'') FROM sqlite_master ORDER BY name");
  std::string out;
  while (*stmt->step()) out += *stmt->text(0) + "\n";
  return out;
}

// The second open must leave the schema text and `schema_version` as they were, so the layout step
// only creates what is missing.
TEST(JobDatabase, FreshFileGetsTheSixTablesAndASecondOpenChangesNothing) {
  testing::TempDir dir;
  const auto db_path = dir / "data/jobs.sqlite3";
  std::string first_schema;
  int64_t first_version = 0;
  {
    auto store = open_store_at(db_path);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->workspace_root, dir / "data/jobs");
    EXPECT_TRUE(fs::is_directory(dir / "data/jobs"));
    auto guard = lock_jobs_db(*store);
    Database& db = **guard;
    // Each of the six tables must exist exactly once.
    for (const char* name : {"jobs", "job_events", "export_events", "export_journal", "artifacts", "artifact_members"}) {
      EXPECT_EQ(count(db, std::string("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='") + name + "'"), 1)
          << name;
    }
    for (const char* name : {"jobs_created_at", "job_events_topic_sequence", "export_events_job_created",
                             "artifacts_job_attempt", "artifacts_state_created", "artifact_members_artifact"}) {
      EXPECT_EQ(count(db, std::string("SELECT count(*) FROM sqlite_master WHERE type='index' AND name='") + name + "'"), 1)
          << name;
    }
    // The file must be in WAL journal mode after the first open.
    EXPECT_EQ(text_of(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(count(db, "SELECT count(*) FROM pragma_table_info('jobs') WHERE name='overwrite'"), 1);
    // Both the dump and the schema version are taken before the store closes, for comparison with
    // the second open.
    first_schema = schema_dump(db);
    first_version = count(db, "PRAGMA schema_version");
  }
  auto again = open_store_at(db_path);
  ASSERT_TRUE(again);
  auto guard = lock_jobs_db(*again);
  EXPECT_EQ(schema_dump(**guard), first_schema);
  EXPECT_EQ(count(**guard, "PRAGMA schema_version"), first_version);
}

// A bare file name puts the workspace at a relative "jobs" beside it, in the current folder.
TEST(JobDatabase, PathWithoutParentUsesJobsInTheCurrentFolder) {
  testing::TempDir dir;
  const fs::path saved = fs::current_path();
  // The working folder is restored only after the inner block closes the store, so the checks that
  // follow use the temp dir's full paths.
  fs::current_path(dir.path());
  {
    auto store = open_store_at("jobs.sqlite3");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->workspace_root, fs::path("jobs"));
    EXPECT_EQ(store->database_path(), fs::path("jobs.sqlite3"));
  }
  fs::current_path(saved);
  EXPECT_TRUE(fs::is_directory(dir / "jobs"));
  EXPECT_TRUE(fs::exists(dir / "jobs.sqlite3"));
}

// Each failure names the step that failed and the path it failed on. A file where a folder is
// expected is caught by the folder check; a folder where the database is expected is caught when
// SQLite opens it.
TEST(JobDatabase, OpenFailuresNameTheStep) {
  testing::TempDir dir;
  testing::write_file(dir / "a-file", "x");
  auto under_file = open_job_store((dir / "a-file/sub/jobs.sqlite3").string(), "yelt-cli");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error(), "check data folder: " + (dir / "a-file").string() + " is not a folder; move it away");

  fs::create_directories(dir / "is-a-dir.sqlite3");
  auto on_dir = open_job_store((dir / "is-a-dir.sqlite3").string(), "yelt-cli");
  ASSERT_FALSE(on_dir.ok());
  EXPECT_EQ(on_dir.error(), "open jobs database: " + (dir / "is-a-dir.sqlite3").string() +
                                ": unable to open database file (Is a directory)");
}

// A job list that would open as another one, or as an empty one, is said on
// standard error; a plain first start says nothing.
TEST(JobDatabase, ADifferentJobListIsToldAtStart) {
  // Each case prepares the data folder, then gives the one line expected on the log, or an empty
  // string when nothing may be logged.
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> prepare;
    std::function<std::string(const fs::path& data)> line;  // empty: nothing said
  } cases[] = {
      {"first start", [](const fs::path&) {}, [](const fs::path&) { return std::string(); }},
      {"empty database beside job folders",
       [](const fs::path& d) {
         // A zero-byte database file next to a workspace that already holds a job's attempt
         // folder.
         testing::write_file(d / "jobs.sqlite3", "");
         fs::create_directories(d / "jobs" / "job-1" / "attempt-1");
       },
       [](const fs::path& d) {
         return "DIRUVazavodur jobs database " + (d / "jobs.sqlite3").string() + " is empty but the job workspace " +
                (d / "jobs").string() + " holds job folders: the earlier job list is lost";
       }},
      {"empty database beside an empty workspace",
       [](const fs::path& d) {
         // A zero-byte database with an empty workspace is treated like a first start, so nothing
         // is logged.
         testing::write_file(d / "jobs.sqlite3", "");
         fs::create_directories(d / "jobs");
       },
       [](const fs::path&) { return std::string(); }},
      {"journal without its database",
       [](const fs::path& d) { testing::write_file(d / "jobs.sqlite3-wal", std::string(32, '\0')); },
       [](const fs::path& d) {
         return "DIRUVazavodur jobs database " + (d / "jobs.sqlite3").string() + " is missing but its journal " +
                (d / "jobs.sqlite3-wal").string() + " is there: the journal is from another job list";
       }},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    c.prepare(dir.path());
    CapturedLogForTesting log;
    // Every case must still open; the notice is a warning, not a refusal.
    auto store = testing::open_store_at(dir / "jobs.sqlite3");
    ASSERT_TRUE(store) << c.name;
    const std::string expected = c.line(dir.path());
    const auto lines = log.lines();
    // With nothing to say, neither the log nor `start_notices` may hold anything. Otherwise the
    // log holds exactly one line, and `start_notices` holds the same text minus the log's leading
    // word and space.
    if (expected.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
      EXPECT_TRUE(store->start_notices.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0], expected) << c.name;
      // The same sentence, for the window.
      EXPECT_EQ(store->start_notices, std::vector<std::string>{expected.substr(std::string("DIRUVazavodur ").size())})
          << c.name;
    }
  }
}

// What another program reads of the file while the store is open.
std::string peer_reads(const fs::path& db_path, const std::string& sql) {
  // Runs the separate peer program on the file and returns what it prints. A failed run is
  // reported through the EXPECT and yields an empty string.
  SpawnOptions options;
  options.program = YELT_DATABASE_PEER;
  options.args = {db_path.string(), sql};
  auto run = run_and_capture(options);
  EXPECT_TRUE(run && run->status.success()) << (run ? run->status.describe() + " " + run->stderr_text : run.error());
  return run ? run->stdout_text : std::string();
}

// Another program that opens the file and quits must not take the store's
// journal with it: the store's later writes reach every reader.
TEST(JobDatabase, AnotherProgramOnTheFileSeesEveryLaterWrite) {
  // The store stays open across both peer runs, so the second count shows that a peer closing its
  // connection leaves the store's later writes visible.
  testing::TempDir dir;
  const fs::path db_path = dir / "data" / "jobs.sqlite3";
  auto store = testing::open_store_at(db_path);
  ASSERT_TRUE(store);
  {
    auto guard = lock_jobs_db(*store);
    insert_job(**guard, "job-1-1", "ready");
  }
  // The peer prints the first column of the first row, here "1" after one insert.
  EXPECT_EQ(peer_reads(db_path, "SELECT count(*) FROM jobs"), "1");
  {
    auto guard = lock_jobs_db(*store);
    insert_job(**guard, "job-1-2", "ready");
  }
  EXPECT_EQ(peer_reads(db_path, "SELECT count(*) FROM jobs"), "2");
}

// Builds a jobs table in the old layout, without `overwrite`, and adds two rows. Opening the store
// must add the column so both jobs read back with `overwrite` false.
TEST(JobDatabase, OldFileWithoutOverwriteColumnGainsItAsZero) {
  testing::TempDir dir;
  const auto db_path = dir / "jobs.sqlite3";
  {
    Database db = open_raw(db_path);
    exec_ok(db,
            "CREATE TABLE jobs (job_id TEXT PRIMARY KEY, input TEXT NOT NULL, output TEXT NOT NULL, "
            "dst_format TEXT NOT NULL, src_format TEXT, request_json TEXT NOT NULL, status TEXT NOT NULL, "
            "progress REAL NOT NULL DEFAULT 0, message TEXT NOT NULL DEFAULT '', attempts INTEGER NOT NULL DEFAULT 0, "
            "stdout TEXT NOT NULL DEFAULT '', stderr TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, "
            "started_at INTEGER, finished_at INTEGER);"
            "INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,created_at) "
            "VALUES ('job-1-1','a','','glb','{}','ready',5),('job-1-2','b','','glb','{}','failed',6);");
  }
  auto store = open_store_at(db_path);
  ASSERT_TRUE(store);
  auto jobs = load_recent_jobs(*store, 10);
  ASSERT_TRUE(jobs.ok()) << jobs.error();
  ASSERT_EQ(jobs->size(), 2u);
  for (const auto& job : *jobs) EXPECT_FALSE(job.overwrite);
  // The export journal arrives empty beside the old tables.
  auto guard = lock_jobs_db(*store);
  // The upgrade also creates `export_journal`, with no rows.
  EXPECT_EQ(count(**guard, "SELECT count(*) FROM export_journal"), 0);
}

// Reopening after a run marks only unfinished jobs as interrupted. It writes no events and keeps
// the progress, attempts, start time and output the run had reached.
TEST(JobDatabase, RestartMarksOnlyUnfinishedJobsInterruptedWithoutEvents) {
  testing::TempDir dir;
  const auto db_path = dir / "jobs.sqlite3";
  // Three of these statuses count as unfinished: queued, running and cancelling. Every other
  // status must come through unchanged.
  const char* statuses[] = {"queued", "running", "cancelling", "cancelled", "failed", "ready", "interrupted", "succeeded"};
  {
    auto store = open_store_at(db_path);
    auto guard = lock_jobs_db(*store);
    for (const char* s : statuses) {
      insert_job(**guard, std::string("job-") + s, s);
      exec_ok(**guard, std::string("UPDATE jobs SET progress=37, attempts=2, started_at=50, message='m', stdout='o', "
                                   "stderr='e', finished_at=NULL WHERE job_id='job-") + s + "'");
    }
  }
  FixedClockForTesting clock(kNow);
  auto store = open_store_at(db_path);
  auto guard = lock_jobs_db(*store);
  Database& db = **guard;
  EXPECT_EQ(count(db, "SELECT count(*) FROM job_events"), 0);
  for (const char* s : statuses) {
    const std::string where = std::string(" FROM jobs WHERE job_id='job-") + s + "'";
    // An unfinished job gets status "interrupted", the restart message and `finished_at` set to
    // `kNow`. Every other job keeps a NULL `finished_at`, which reads as -1 here.
    const bool unfinished = std::string(s) == "queued" || std::string(s) == "running" || std::string(s) == "cancelling";
    EXPECT_EQ(text_of(db, "SELECT status" + where), unfinished ? "interrupted" : s) << s;
    EXPECT_EQ(text_of(db, "SELECT message" + where), unfinished ? "interrupted by host restart" : "m") << s;
    EXPECT_EQ(count(db, "SELECT ifnull(finished_at,-1)" + where), unfinished ? kNow : -1) << s;
    // What the run had reached stays.
    EXPECT_EQ(count(db, "SELECT progress=37 AND attempts=2 AND started_at=50 AND stdout='o' AND stderr='e'" + where), 1)
        << s;
  }
}

// Each test writes rows and files through the raw `db_` connection, then calls `reopen()` under a
// fixed clock. The sweeps run inside the store's open, and their results are read back through
// `db_`.
class Sweeps : public ::testing::Test {
 protected:
  // The schema and workspace must exist before any test inserts into them.
  void SetUp() override {
    // A first open lays out the schema and the workspace.
    ASSERT_TRUE(open_store_at(db_path_));
    db_ = open_raw(db_path_);
  }

  // Adds one ready artifact for the job at `output`, together with one member row, so tests can
  // see that members go with their artifact. A `std::nullopt` deadline stores a row with no
  // retention limit.
  void add_artifact(const std::string& job_id, const fs::path& output, std::optional<int64_t> retention_until) {
    auto stmt = db_.prepare(
        "INSERT INTO artifacts(artifact_id,job_id,attempt_id,kind,private_uri,size_bytes,sha256,previewable,"
        "retention_until,state,created_at) VALUES (?1,?2,1,'file',?3,1,'00',0,?4,'ready',1)");
    stmt->bind(1, "artifact-" + job_id).bind(2, job_id).bind(3, output.string()).bind(4, retention_until);
    ASSERT_TRUE(stmt->run().ok());
    auto member = db_.prepare("INSERT INTO artifact_members(artifact_id,relative_path,size_bytes,sha256) VALUES (?1,'x',1,'00')");
    member->bind(1, "artifact-" + job_id);
    ASSERT_TRUE(member->run().ok());
  }

  // The raw connection is closed before the store opens, so the store's open and its sweeps run
  // with no other connection of this test on the file. It is opened again afterwards to read the
  // results.
  std::shared_ptr<JobStore> reopen() {
    db_ = Database();
    auto store = open_store_at(db_path_);
    db_ = open_raw(db_path_);
    return store;
  }

  // Splits the time into whole seconds and nanoseconds for both the access and modification times.
  // For example, 1800000000.5 s gives `tv_sec` 1800000000 and `tv_nsec` 500000000.
  // `AT_SYMLINK_NOFOLLOW` stamps a link itself, not what it points to.
  static void set_mtime(const fs::path& p, SystemTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  // `dir_` is declared first because the paths below are built from it.
  testing::TempDir dir_;
  fs::path db_path_ = dir_ / "jobs.sqlite3";
  fs::path ws_ = dir_ / "jobs";
  Database db_;
};

// An artifact expires only when its deadline is strictly before now: a deadline at `kNow` stays
// and one at `kNow - 1` goes. A NULL deadline never expires.
TEST_F(Sweeps, RetentionActsOnlyPastTheDeadlineAndOnlyInsideTheWorkspace) {
  struct Case {
    std::string job;
    std::string status;
    std::optional<int64_t> retention;
    bool inside_workspace;
    bool expired;
    // When `folder` is set, the artifact lives under that name in the workspace instead of under
    // the job's id.
    std::string folder = "";  // the job's own folder unless set
  } cases[] = {
      {"job-at-deadline", "ready", kNow, true, false},
      {"job-one-second-late", "ready", kNow - 1, true, true},
      {"job-no-deadline", "ready", std::nullopt, true, false},
      {"job-outside", "succeeded", kNow - 100, false, true},
      {"job-not-ready", "failed", kNow - 100, true, true},
      // In the workspace, but not a folder the program made for the job.
      {"job-in-another-folder", "ready", kNow - 100, true, true, "2023-survey"},
  };
  testing::TempDir outside;
  for (const auto& c : cases) {
    insert_job(db_, c.job, c.status);
    exec_ok(db_, "UPDATE jobs SET progress=100, message='done' WHERE job_id='" + c.job + "'");
    // Builds the artifact's output folder inside or outside the workspace, always under
    // "attempt-1/out".
    const fs::path output =
        (c.inside_workspace ? ws_ : outside.path()) / (c.folder.empty() ? c.job : c.folder) / "attempt-1" / "out";
    testing::write_file(output / "tileset.json", "{}");
    add_artifact(c.job, output, c.retention);
  }
  CapturedLogForTesting log;
  FixedClockForTesting clock(kNow);
  auto store = reopen();
  ASSERT_TRUE(store);
  EXPECT_TRUE(log.lines().empty());

  for (const auto& c : cases) {
    const fs::path output =
        (c.inside_workspace ? ws_ : outside.path()) / (c.folder.empty() ? c.job : c.folder) / "attempt-1" / "out";
    const std::string where = " WHERE job_id='" + c.job + "'";
    EXPECT_EQ(count(db_, "SELECT count(*) FROM artifacts" + where), c.expired ? 0 : 1) << c.job;
    EXPECT_EQ(count(db_, "SELECT count(*) FROM artifact_members WHERE artifact_id='artifact-" + c.job + "'"),
              c.expired ? 0 : 1)
        << c.job;
    // Every expired row is deleted, but files are removed only when they sit inside the workspace
    // under the job's own folder. Outside the workspace, or under another folder, they stay.
    EXPECT_EQ(fs::exists(output), !(c.expired && c.inside_workspace && c.folder.empty())) << c.job;
    // Expiry fails only ready or succeeded jobs; a job that had already failed keeps its status.
    const bool fails = c.expired && (c.status == "ready" || c.status == "succeeded");
    EXPECT_EQ(text_of(db_, "SELECT status FROM jobs" + where), fails ? "failed" : c.status) << c.job;
    if (fails) {
      // A failed job gets the fixed expiry message, progress 0 and `finished_at` set to now.
      EXPECT_EQ(text_of(db_, "SELECT message FROM jobs" + where), "私有产物已过期（保留期结束），请重新转换");
      EXPECT_EQ(count(db_, "SELECT progress=0 AND finished_at=" + std::to_string(kNow) + " FROM jobs" + where), 1);
    }
    // Every expired artifact announces its job, changed or not.
    EXPECT_EQ(count(db_, "SELECT count(*) FROM job_events" + where), c.expired ? 1 : 0) << c.job;
    // The event's payload carries the job's status after the sweep.
    if (c.expired) {
      const std::string payload = text_of(db_, "SELECT payload_json FROM job_events" + where);
      EXPECT_NE(payload.find(std::string("\"status\":\"") + (fails ? "failed" : c.status) + "\""), std::string::npos)
          << payload;
    }
  }
}

// An attempt folder older than a week goes; one exactly a week old stays. Referenced folders,
// folders in the future, names the program never gives and anything reached through a link are all
// kept.
TEST_F(Sweeps, AbandonedAttemptsGoAfterSevenDaysButLinksAndReferencesStay) {
  // The half second past `kNow` checks that the week is measured at sub-second precision. `now -
  // week` stays while one microsecond older is removed.
  const SystemTime now = SystemTime(std::chrono::seconds(kNow)) + std::chrono::milliseconds(500);
  const auto week = std::chrono::seconds(604800);
  testing::TempDir outside;

  struct Folder {
    fs::path path;
    SystemTime mtime;
    bool stays;
  } folders[] = {
      {ws_ / "job-100-1" / "attempt-1", now - week, true},  // exactly a week
      {ws_ / "job-100-1" / "attempt-2", now - week - std::chrono::microseconds(1), false},
      {ws_ / "job-100-1" / "attempt-3", now - week * 10, true},  // referenced
      {ws_ / "job-100-2" / "attempt-1", now - week * 2, false},
      {ws_ / "job-100-2" / "attempt-2", now + std::chrono::hours(1), true},  // in the future
      // Names the program never gives: someone else's folders.
      {ws_ / "job-100-1" / "photos", now - week * 10, true},
      {ws_ / "2023-survey" / "attempt-1", now - week * 10, true},
      {outside / "job-100-9" / "attempt-1", now - week * 10, true},  // reached only through a link
  };
  for (const auto& f : folders) testing::write_file(f.path / "data.bin", "x");
  testing::write_file(ws_ / "stray-file", "x");
  testing::write_file(ws_ / "job-100-1" / "stray-file", "x");
  // Two links in the workspace lead outside it: one in place of a job folder and one in place of
  // an attempt folder. Both links and the data behind them must survive.
  fs::create_directory_symlink(outside / "job-100-9", ws_ / "job-100-9");
  fs::create_directory_symlink(outside / "job-100-9" / "attempt-1", ws_ / "job-100-1" / "attempt-4");
  insert_job(db_, "job-100-1", "ready");
  // The artifact in attempt-3 keeps that folder even though it is ten weeks old.
  add_artifact("job-100-1", ws_ / "job-100-1" / "attempt-3" / "out.glb", kNow + 1000);
  // Times are set last, because writing `data.bin` into a folder updates that folder's
  // modification time.
  for (const auto& f : folders) set_mtime(f.path, f.mtime);

  FixedClockForTesting clock(now);
  ASSERT_TRUE(reopen());
  for (const auto& f : folders) EXPECT_EQ(fs::exists(f.path), f.stays) << f.path;
  EXPECT_TRUE(fs::exists(ws_ / "stray-file"));
  EXPECT_TRUE(fs::exists(ws_ / "job-100-1" / "stray-file"));
  EXPECT_TRUE(fs::is_symlink(ws_ / "job-100-9"));
  EXPECT_TRUE(fs::is_symlink(ws_ / "job-100-1" / "attempt-4"));
  EXPECT_TRUE(fs::exists(outside / "job-100-9" / "attempt-1" / "data.bin"));
}

// An expired artifact whose path crosses a link further up (a job folder
// swapped for a link to the user's documents) is not followed: what the link
// leads to stays, and the failed removal is logged.
TEST_F(Sweeps, AnExpiredArtifactBehindALinkHigherUpRemovesNothingOutside) {
  // The job folder itself is the link, so the recorded artifact path passes through it on the way
  // to the attempt folder.
  testing::TempDir outside;
  const fs::path kept = outside / "docs" / "attempt-1" / "out" / "tileset.json";
  testing::write_file(kept, "{}");
  fs::create_directory_symlink(outside / "docs", ws_ / "job-100-7");
  insert_job(db_, "job-100-7", "ready");
  add_artifact("job-100-7", ws_ / "job-100-7" / "attempt-1" / "out", kNow - 100);

  CapturedLogForTesting log;
  FixedClockForTesting clock(kNow);
  ASSERT_TRUE(reopen());
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::is_symlink(ws_ / "job-100-7"));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The one logged line names the job and attempt as a path relative to the workspace.
  EXPECT_EQ(lines[0].rfind("DIRUVazavodur cannot remove expired artifact: job-100-7/attempt-1: ", 0), 0u) << lines[0];
  // The artifact row is removed even though its files were not.
  EXPECT_EQ(count(db_, "SELECT count(*) FROM artifacts"), 0);
}

// The data folder reached through a link of the user's own: a ready job's
// artifact, recorded under the folder's other name, keeps its old attempt
// folder, whichever of the two names the store is opened with.
TEST_F(Sweeps, AReadyArtifactKeepsItsFolderWhenTheDataFolderIsReachedThroughALink) {
  // The data folder has two names, its real path and `linked`. Each case records the artifact
  // under one name and opens the store under the other.
  const SystemTime now = SystemTime(std::chrono::seconds(kNow));
  testing::TempDir links;
  const fs::path linked = links / "data";
  fs::create_directory_symlink(dir_.path(), linked);
  const struct {
    // The job ids follow the program's naming, so the abandoned-attempt sweep does not skip them
    // as foreign folders.
    const char* job;  // named as the program names jobs, so the sweep looks at it
    fs::path recorded_in;  // the workspace as the run that made the artifact named it
    fs::path opened_at;    // the database as this start names it
  } cases[] = {
      {"job-1700000000-1", ws_, linked / "jobs.sqlite3"},
      {"job-1700000000-2", linked / "jobs", db_path_},
  };
  for (const auto& c : cases) {
    insert_job(db_, c.job, "ready");
    testing::write_file(ws_ / c.job / "attempt-1" / "out" / "tileset.json", "{}");
    add_artifact(c.job, c.recorded_in / c.job / "attempt-1" / "out", kNow + 1000);
    // The attempt folder is 70 days old, so only its artifact reference keeps it from being
    // removed as abandoned.
    set_mtime(ws_ / c.job / "attempt-1", now - std::chrono::hours(24 * 70));
  }
  // The raw connection is closed here, since the loop below opens the store directly rather than
  // through `reopen()`.
  db_ = Database();
  FixedClockForTesting clock(now);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opened_at.string());
    // After each open, every job's file must still exist, under both names.
    ASSERT_TRUE(open_store_at(c.opened_at));
    for (const auto& k : cases) EXPECT_TRUE(fs::exists(ws_ / k.job / "attempt-1" / "out" / "tileset.json")) << k.job;
  }
}

// Inserts 5003 events with the same timestamp. The sweep keeps the newest 5000, so sequences 1 to
// 3 go and the lowest left is 4.
TEST_F(Sweeps, EventsAreKeptByAgeAndByTheNewestFiveThousand) {
  exec_ok(db_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5003) "
               "INSERT INTO job_events(topic,job_id,payload_json,created_at) "
               "SELECT 'converter.job.event','job-1','{}'," + std::to_string(kNow) + " FROM n");
  FixedClockForTesting clock(kNow);
  ASSERT_TRUE(reopen());
  EXPECT_EQ(count(db_, "SELECT min(event_sequence) FROM job_events"), 4);
  EXPECT_EQ(count(db_, "SELECT count(*) FROM job_events"), 5000);

  // An event older than a week goes, one exactly a week old stays.
  exec_ok(db_, "DELETE FROM job_events;"
               "INSERT INTO job_events(topic,job_id,payload_json,created_at) VALUES "
               "('converter.job.event','old','{}'," + std::to_string(kNow - 604801) + "),"
               "('converter.job.event','week','{}'," + std::to_string(kNow - 604800) + ");");
  // The two new rows take sequences 5004 and 5005, so numbering keeps growing after deletions.
  // Only the row older than 604800 seconds is removed.
  ASSERT_TRUE(reopen());
  EXPECT_EQ(text_of(db_, "SELECT group_concat(job_id) FROM job_events"), "week");
  // Sequence numbers keep growing after deletions.
  EXPECT_EQ(count(db_, "SELECT event_sequence FROM job_events"), 5005);

  // Opening over an empty events table leaves it empty.
  exec_ok(db_, "DELETE FROM job_events");
  ASSERT_TRUE(reopen());
  EXPECT_EQ(count(db_, "SELECT count(*) FROM job_events"), 0);
}

// A clock 1000 s before the epoch is treated as 0. The event at exactly -604800 is a week old and
// stays; the one at -604801 goes. Measured from -1000, both would stay. The artifact's deadline of
// 1 is not past 0, so it stays.
TEST_F(Sweeps, ClockBefore1970CountsAsZero) {
  insert_job(db_, "job-ready", "ready");
  add_artifact("job-ready", ws_ / "job-ready" / "1" / "out.glb", 1);
  exec_ok(db_, "INSERT INTO job_events(topic,job_id,payload_json,created_at) VALUES "
               "('converter.job.event','kept','{}',-604800),('converter.job.event','gone','{}',-604801)");
  FixedClockForTesting clock(SystemTime(std::chrono::seconds(-1000)));
  ASSERT_TRUE(reopen());
  EXPECT_EQ(count(db_, "SELECT count(*) FROM artifacts"), 1);
  EXPECT_EQ(text_of(db_, "SELECT group_concat(job_id) FROM job_events"), "kept");
}

// Deleting an artifact on a third connection must remove its members, so cascading is on for every
// connection, not only the store's own.
TEST_F(Sweeps, ArtifactMembersCascadeOnEveryConnection) {
  insert_job(db_, "job-c", "ready");
  add_artifact("job-c", ws_ / "job-c" / "1" / "out.glb", std::nullopt);
  auto store = reopen();
  Database other = open_raw(db_path_);  // neither the desktop connection nor the first raw one
  exec_ok(other, "DELETE FROM artifacts WHERE artifact_id='artifact-job-c'");
  // The member row is gone when read through `db_`. The insert that follows must fail because its
  // artifact does not exist.
  EXPECT_EQ(count(db_, "SELECT count(*) FROM artifact_members"), 0);
  // A member needs its artifact.
  EXPECT_FALSE(other.exec("INSERT INTO artifact_members(artifact_id,relative_path,size_bytes,sha256) "
                          "VALUES ('artifact-none','x',1,'00')")
                   .ok());
}

}  // namespace
}  // namespace yelt
