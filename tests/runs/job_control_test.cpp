// Submission rules, cancellation, retry, exit and a failing job thread.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/json_io.h"
#include "common/operational_log.h"
#include "common/sqlite_db.h"
#include "jobs/store/job_rows.h"
#include "jobs/runs/job_submission.h"
#include "jobs/runs/attempt_outcome.h"
#include "jobs/runs/job_thread.h"
#include "jobs/runs/running_engines.h"
#include "jobs/runs/attempt_folder.h"
#include "run_fixture.h"

namespace yelt::testing {
namespace {
namespace fs = std::filesystem;

using JobControl = JobRunTest;

// Arrays, strings, numbers and null are all refused with the same message.
TEST_F(JobControl, ParamsMustBeAnObject) {
  for (const json& params : {json::array(), json("text"), json(3), json(nullptr)}) {
    auto submitted = submit_job(*store, request("glb", params));
    ASSERT_FALSE(submitted) << params.dump();
    EXPECT_EQ(submitted.error(), "conversion params must be a JSON object");
  }
  // Binding "x" makes the condition true for every row, so this counts all jobs: none was written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE ?1 IS NOT NULL", "x"), 0);

  ConversionRequest r = request("glb", json::object());
  // A request without a format is still accepted. The column is NULL, and request_json keeps the
  // key as null so the request can be read back later.
  r.format.reset();
  auto submitted = submit_job(*store, r);
  ASSERT_TRUE(submitted);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE job_id=?1 AND src_format IS NULL", submitted->job_id), 1);
  EXPECT_NE(text("SELECT request_json FROM jobs WHERE job_id=?1", submitted->job_id).find("\"format\":null"),
            std::string::npos);
  EXPECT_EQ(wait_done(submitted->job_id).status, "ready");
}

TEST_F(JobControl, CancelKillsEngineAndGrandchild) {
  auto submitted = submit_job(*store, request("glb", {{"hang", true},
                                                       {"pid_file", (dir / "engine.pid").string()},
                                                       {"grandchild_pid_file", (dir / "grandchild.pid").string()},
                                                       {"stderr", "partial log"},
                                                       {"hanging_file", (dir / "hanging").string()}}));
  ASSERT_TRUE(submitted);
  const std::string id = submitted->job_id;
  // The engine and its child write their pids, so the test can check that both processes are gone
  // after the cancel.
  const pid_t engine = read_pid_file(dir / "engine.pid");
  const pid_t grandchild = read_pid_file(dir / "grandchild.pid");
  // The cancel must come after the engine wrote its log, or there is none to keep.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "hanging"); }));
  ASSERT_TRUE(eventually([&] { return job(id).status == "running"; }));
  // The grandchild is alive before the cancel, so its end below is the cancel's doing.
  ASSERT_TRUE(process_running(grandchild));

  auto cancelled = request_cancel(*store, id);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(*cancelled);
  const JobRecord done = wait_done(id);
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_EQ(done.message, "cancelled");
  // The stderr the engine wrote before hanging survives the kill.
  EXPECT_EQ(done.stderr_text, "partial log");
  EXPECT_FALSE(process_running(engine));
  EXPECT_TRUE(eventually([&] { return !process_running(grandchild); })) << "the engine's child outlived the cancel";
  // Exactly one "cancelling" event is recorded for the job.
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_events WHERE job_id=?1 AND payload_json LIKE '%\"cancelling\"%'", id), 1);

  // With the thread gone, a second cancel answers false rather than an error, and so does an id
  // that was never submitted.
  auto again = request_cancel(*store, id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "no thread runs any more";
  auto unknown = request_cancel(*store, "job-unknown");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

// The engine's supervisor killed by another, not by the host: the host's
// clean-up still reaches all the engine started, also a child that left its
// session by setsid() and a sleeper whose parent ended at once (a double fork).
TEST_F(JobControl, AKilledSupervisorLeavesNothingOfTheEngineBehind) {
  auto submitted = submit_job(*store, request("glb", {{"hang", true},
                                                       {"pid_file", (dir / "engine.pid").string()},
                                                       {"setsid_child_pid_file", (dir / "setsid.pid").string()},
                                                       {"orphan_pid_file", (dir / "orphan.pid").string()},
                                                       {"hanging_file", (dir / "hanging").string()}}));
  ASSERT_TRUE(submitted);
  const pid_t engine = read_pid_file(dir / "engine.pid");
  const std::pair<const char*, pid_t> left[] = {{"setsid child", read_pid_file(dir / "setsid.pid")},
                                                {"double-forked orphan", read_pid_file(dir / "orphan.pid")}};
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "hanging"); }));
  // The supervisor is the direct child of this process whose own children include the engine's
  // pid.
  pid_t supervisor = -1;
  for (const pid_t child : child_processes(::getpid())) {
    const auto under = child_processes(child);
    if (std::find(under.begin(), under.end(), engine) != under.end()) supervisor = child;
  }
  ASSERT_GT(supervisor, 0) << "no supervisor holds the engine";

  // SIGKILL leaves the supervisor no chance to clean up, so whatever ends the engine and its
  // offspring must come from the host.
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  EXPECT_EQ(wait_done(submitted->job_id).status, "failed");
  EXPECT_FALSE(process_running(engine));
  for (const auto& [name, pid] : left) {
    EXPECT_TRUE(eventually([&] { return !process_running(pid); })) << "the engine's " << name << " outlived it";
  }
  for (const auto& [name, pid] : left) ::kill(pid, SIGKILL);  // nothing outlives the test, even when the check failed
}

TEST_F(JobControl, CancelWhileQueuedStillStartsThenEndsCancelled) {
  auto submitted = submit_job(*store, request("glb", {{"hang", true}}));
  ASSERT_TRUE(submitted);
  // The cancel answers true even though the job is still queued; the engine is then started once
  // and killed.
  auto cancelled = request_cancel(*store, submitted->job_id);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(*cancelled);
  const JobRecord done = wait_done(submitted->job_id);
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_EQ(done.attempts, 1) << "the engine was started and killed";
}

// A cancel that reaches the row after the attempt it found had ended and a
// retry had started: it answered true, so the retry ends cancelled too.
TEST_F(JobControl, CancelRacingARetryEndsTheRetryCancelled) {
  const fs::path gate = dir / "gate";
  // The engine waits for the gate file, so the job stays running until the test writes it.
  auto submitted = submit_job(*store, request("glb", {{"gate", gate.string()}}));
  ASSERT_TRUE(submitted);
  const std::string id = submitted->job_id;
  ASSERT_TRUE(eventually([&] { return job(id).status == "running"; }));

  // The hook runs inside request_cancel after it has set the flag it found and before it reaches
  // the row. The first attempt ends cancelled there, and a requeued attempt is already running
  // when the cancel continues.
  set_cancel_hook_for_testing([&](const std::string& job_id) {
    // The flag found is the first attempt's: it ends, and a retry starts.
    EXPECT_TRUE(eventually([&] { return !thread_registered(job_id); }));
    EXPECT_EQ(job(job_id).status, "cancelled");
    EXPECT_TRUE(requeue_job(*store, job_id));
    EXPECT_TRUE(eventually([&] { return job(job_id).status == "running"; }));
  });
  auto cancelled = request_cancel(*store, id);
  set_cancel_hook_for_testing(nullptr);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(*cancelled);

  // Releasing the gate lets the retry end. It ends cancelled after two attempts, with no artifact
  // recorded.
  write_file(gate, "");
  const JobRecord done = wait_done(id);
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_EQ(done.attempts, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE job_id=?1", id), 0);
}

// A cancel that arrives while the outcome is being decided (the output
// checked, measured) moves the row first: it answers true and the job ends
// cancelled, whatever the outcome would have been.
TEST_F(JobControl, CancelDuringTheOutcomeEndsTheJobCancelled) {
  std::map<std::string, Result<bool>> answers;
  // The hook runs once per job while its outcome is being decided, and records what a cancel made
  // at that moment answered.
  set_outcome_hook_for_testing([&](const std::string& job_id) {
    answers.emplace(job_id, request_cancel(*store, job_id));
  });
  // Three outcomes that would differ without the cancel: ready, failed validation and failed. Each
  // must still end cancelled, with no artifact.
  const std::vector<json> cases = {{{"result", {{"a", 1}}}, {"stderr", "E"}},  // would be ready
                                   {{"exit_code", 0}, {"output", "none"}},      // would fail validation
                                   {{"exit_code", 3}, {"stderr", "E"}}};        // would fail
  for (const json& params : cases) {
    auto submitted = submit_job(*store, request("glb", params));
    ASSERT_TRUE(submitted);
    const JobRecord done = wait_done(submitted->job_id);
    // A single answer per job shows the hook ran exactly once for it.
    ASSERT_EQ(answers.count(done.job_id), 1u) << params;
    const auto& answer = answers.at(done.job_id);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(*answer) << params;
    EXPECT_EQ(done.status, "cancelled") << params;
    EXPECT_EQ(done.message, "cancelled") << params;
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE job_id=?1", done.job_id), 0) << params;
  }
  set_outcome_hook_for_testing(nullptr);
}

// A cancel that comes after the thread wrote "ready", while its flag is still
// registered, changes nothing.
TEST_F(JobControl, CancelAfterTheOutcomeAnswersFalseAndLeavesTheJobReady) {
  std::optional<Result<bool>> answer;
  // Runs after the outcome is written but while the cancel flag is still registered: the cancel
  // finds the flag yet must not move a finished row.
  set_thread_end_hook_for_testing([&](const std::string& job_id) {
    EXPECT_TRUE(thread_registered(job_id));
    answer = request_cancel(*store, job_id);
  });
  auto submitted = submit_job(*store, request("glb", json::object()));
  ASSERT_TRUE(submitted);
  const JobRecord done = wait_done(submitted->job_id);
  set_thread_end_hook_for_testing(nullptr);
  // The answer must exist and have succeeded; its value is false.
  ASSERT_TRUE(answer && *answer);
  EXPECT_FALSE(**answer);
  EXPECT_EQ(done.status, "ready");
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_events WHERE job_id=?1 AND payload_json LIKE '%\"cancelling\"%'",
                  done.job_id),
            0);
}

TEST_F(JobControl, RetryRunsANewAttemptAndDropsTheOldFolder) {
  const fs::path marker = dir / "marker";
  // The engine fails while the marker file is missing, so creating the marker lets the retry
  // succeed.
  auto submitted = submit_job(*store, request("glb", {{"fail_unless_exists", marker.string()}}));
  ASSERT_TRUE(submitted);
  const std::string id = submitted->job_id;
  const JobRecord first = wait_done(id);
  ASSERT_EQ(first.status, "failed");
  EXPECT_EQ(first.stderr_text, "marker missing");
  // A failed attempt's folder is kept until a retry starts.
  ASSERT_TRUE(fs::exists(attempt_dir(id, 1)));

  write_file(marker, "");
  auto retried = requeue_job(*store, id);
  ASSERT_TRUE(retried && *retried) << (retried ? "" : retried.error());
  // requeue_job answers with the updated record, which is no longer failed.
  EXPECT_NE((**retried).status, "failed");
  EXPECT_EQ((**retried).attempts >= 1, true);
  const JobRecord second = wait_done(id);
  ASSERT_EQ(second.status, "ready") << second.message;
  EXPECT_EQ(second.attempts, 2);
  // The second attempt writes into its own folder, attempt 2, and the artifact row names that
  // attempt.
  EXPECT_EQ(second.output, (attempt_dir(id, 2) / "artifact.glb").string());
  EXPECT_FALSE(fs::exists(attempt_dir(id, 1))) << "the unreferenced first attempt is removed";
  EXPECT_EQ(integer("SELECT attempt_id FROM artifacts WHERE job_id=?1", id), 2);
  // Exactly one queued event carries the retry note.
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_events WHERE job_id=?1 AND payload_json LIKE '%\"status\":\"queued\"%queued for retry%'",
                  id),
            1);

  // A ready job and an unknown id are only reported.
  auto ready = requeue_job(*store, id);
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ((**ready).status, "ready");
  EXPECT_EQ((**ready).attempts, 2);
  auto unknown = requeue_job(*store, "job-unknown");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(JobControl, RetryOfAStoredRequestNestedTooDeepIsRefused) {
  auto submitted = submit_job(*store, request("glb", {{"exit_code", 3}}));
  ASSERT_TRUE(submitted);
  const std::string id = submitted->job_id;
  ASSERT_EQ(wait_done(id).status, "failed");
  // The stored text as a damaged or foreign database might hold it.
  std::string deep_params;
  // A million opening and a million closing brackets, far deeper than the parser accepts.
  for (int i = 0; i < 1'000'000; ++i) deep_params += "[";
  deep_params.append(1'000'000, ']');
  // A second connection to the job database rewrites the stored request behind the store's back.
  auto db = Database::open((dir / "data/jobs.sqlite3").string());
  ASSERT_TRUE(db);
  auto update = db->prepare("UPDATE jobs SET request_json=?2 WHERE job_id=?1");
  ASSERT_TRUE(update);
  update->bind(1, id).bind(2, R"({"input":"i","output":"","to":"glb","format":null,"params":)" + deep_params +
                                  R"(,"overwrite":false})");
  ASSERT_TRUE(update->run());

  auto retried = requeue_job(*store, id);
  ASSERT_FALSE(retried);
  // The refusal names the nesting and leaves the row untouched: still failed, still one attempt.
  EXPECT_NE(retried.error().find("nested deeper"), std::string::npos) << retried.error();
  EXPECT_EQ(job(id).status, "failed");
  EXPECT_EQ(job(id).attempts, 1);
}

TEST_F(JobControl, RetryKeepsReferencedAttemptFoldersAndWhatItNeverNamed) {
  const fs::path marker = dir / "marker";
  auto submitted = submit_job(*store, request("glb", {{"fail_unless_exists", marker.string()}}));
  ASSERT_TRUE(submitted);
  const std::string id = submitted->job_id;
  ASSERT_EQ(wait_done(id).status, "failed");
  // Files in the job folder that the program did not create must survive the clean-up.
  write_file(store->workspace_root / id / "note.txt", "keep");
  write_file(store->workspace_root / id / "drawings" / "site.dwg", "not the program's");
  // An artifact row of another job points into attempt 7, so that folder counts as referenced.
  fs::create_directories(attempt_dir(id, 7));
  {
    auto g = store->db.lock();
    auto stmt = (**g).prepare(
        "INSERT INTO artifacts(artifact_id,job_id,attempt_id,kind,private_uri,size_bytes,sha256,state,created_at) "
        "VALUES ('artifact-other','other',1,'glb',?1,1,'x','ready',1)");
    stmt->bind(1, (attempt_dir(id, 7) / "artifact.glb").string());
    ASSERT_TRUE(stmt->run());
  }
  write_file(marker, "");
  ASSERT_TRUE(requeue_job(*store, id));
  ASSERT_EQ(wait_done(id).status, "ready");
  // Attempt 1 has no artifact naming it and goes; attempt 7 stays.
  EXPECT_FALSE(fs::exists(attempt_dir(id, 1)));
  EXPECT_TRUE(fs::exists(attempt_dir(id, 7))) << "an artifact still points into it";
  EXPECT_TRUE(fs::exists(store->workspace_root / id / "note.txt"));
  EXPECT_TRUE(fs::exists(store->workspace_root / id / "drawings" / "site.dwg")) << "a folder the program never names";
}

// The data folder has two names when a link the user made leads to it: an
// artifact recorded under one name keeps its attempt folder when the next
// attempt starts under the other.
TEST_F(JobControl, AttemptFoldersAnArtifactNamesUnderTheDataFoldersOtherNameStay) {
  const fs::path marker = dir / "marker";
  const ConversionRequest req = request("glb", {{"fail_unless_exists", marker.string()}});
  auto submitted = submit_job(*store, req);
  ASSERT_TRUE(submitted);
  const std::string id = submitted->job_id;
  ASSERT_EQ(wait_done(id).status, "failed");
  const fs::path real = store->workspace_root;
  const fs::path via_link = dir / "linked-data" / "jobs";
  // The link at dir/linked-data leads to the data folder, so via_link and real name the same jobs
  // folder.
  fs::create_directory_symlink(real.parent_path(), via_link.parent_path());
  const struct {
    const char* attempt;
    fs::path recorded_in;  // the workspace as the run that made the artifact named it
    fs::path started_in;   // the workspace as the next attempt names it
  } cases[] = {{"attempt-7", via_link, real}, {"attempt-8", real, via_link}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("recorded in ") + c.recorded_in.string());
    fs::create_directories(real / id / c.attempt);
    auto g = store->db.lock();
    auto stmt = (**g).prepare(
        "INSERT INTO artifacts(artifact_id,job_id,attempt_id,kind,private_uri,size_bytes,sha256,state,created_at) "
        "VALUES ('artifact-'||?2,'other-'||?2,1,'glb',?1,1,'x','ready',1)");
    stmt->bind(1, (c.recorded_in / id / c.attempt / "artifact.glb").string()).bind(2, c.attempt);
    ASSERT_TRUE(stmt->run());
    // prepare_attempt is called directly under the connection lock. It is the step that clears the
    // unreferenced attempt folders.
    ASSERT_TRUE(prepare_attempt(**g, c.started_in, id, req));
    // Attempt 1 is removed in the first pass; in the second pass this only confirms it stayed
    // gone.
    EXPECT_FALSE(fs::exists(attempt_dir(id, 1))) << "an unreferenced attempt goes";
    EXPECT_TRUE(fs::exists(real / id / c.attempt));
  }
}

TEST_F(JobControl, UnreadableArtifactTableIsReportedAndOldAttemptsGo) {
  const fs::path marker = dir / "marker";
  auto submitted = submit_job(*store, request("glb", {{"fail_unless_exists", marker.string()}}));
  ASSERT_TRUE(submitted);
  const std::string id = submitted->job_id;
  ASSERT_EQ(wait_done(id).status, "failed");
  {
    auto g = store->db.lock();
    // With the artifact tables gone, the scan for referenced folders fails.
    ASSERT_TRUE((**g).exec("DROP TABLE artifact_members; DROP TABLE artifacts;"));
  }
  CapturedLogForTesting log;
  write_file(marker, "");
  ASSERT_TRUE(requeue_job(*store, id));
  const JobRecord done = wait_done(id);
  EXPECT_FALSE(fs::exists(attempt_dir(id, 1)));
  ASSERT_FALSE(log.lines().empty());
  // The failed scan is logged first, and the old attempt is still removed.
  EXPECT_EQ(log.lines()[0].rfind("DIRUVazavodur artifact reference scan failed: ", 0), 0u) << log.lines()[0];
  EXPECT_EQ(done.status, "failed");
  // Without the table, the retry's artifact cannot be registered either, so the job fails.
  EXPECT_EQ(done.message, "cannot register private artifact");
}

TEST_F(JobControl, ConcurrentRetriesStartOneEngine) {
  const fs::path marker = dir / "marker";
  const fs::path gate = dir / "gate";
  const fs::path starts = dir / "starts";
  // append_args adds one line to the starts file for each engine start, and the gate holds the
  // retry until all eight requeues are done.
  auto submitted = submit_job(*store, request("glb", {{"fail_unless_exists", marker.string()},
                                                       {"gate", gate.string()},
                                                       {"append_args", starts.string()}}));
  ASSERT_TRUE(submitted);
  const std::string id = submitted->job_id;
  ASSERT_EQ(wait_done(id).status, "failed");
  write_file(marker, "");

  std::vector<std::thread> threads;
  // All eight concurrent requeues succeed, yet only one of them may start an engine.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(requeue_job(*store, id)); });
  for (auto& t : threads) t.join();
  write_file(gate, "");
  const JobRecord done = wait_done(id);
  EXPECT_EQ(done.status, "ready");
  EXPECT_EQ(done.attempts, 2);
  const std::string log = read_file(starts);
  // Two lines: the first attempt and one retry, matching attempts == 2.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "first attempt and exactly one retry";
}

TEST_F(JobControl, KillRunningEnginesAtExit) {
  std::vector<std::string> ids;
  std::vector<pid_t> grandchildren;
  for (int i = 0; i < 2; ++i) {
    const fs::path pid_file = dir / ("grandchild" + std::to_string(i));
    auto submitted = submit_job(*store, request("3dtiles", {{"hang", true}, {"grandchild_pid_file", pid_file.string()}}));
    ASSERT_TRUE(submitted);
    ids.push_back(submitted->job_id);
    grandchildren.push_back(read_pid_file(pid_file));
  }
  for (const auto& id : ids) ASSERT_TRUE(eventually([&] { return engine_registered(id); }));

  // Kills both hanging engines and their grandchildren, but leaves the job rows as they are.
  kill_running_engines(*store);
  for (pid_t g : grandchildren) EXPECT_TRUE(eventually([&] { return !process_running(g); }));
  for (const auto& id : ids) {
    // The exit ended the engine, not the job: its thread writes no outcome.
    const JobRecord done = wait_done(id);
    // With no outcome written, the row stays running until the next start.
    EXPECT_EQ(done.status, "running");
    EXPECT_EQ(count("SELECT COUNT(*) FROM job_events WHERE job_id=?1 AND payload_json LIKE '%\"failed\"%'", id), 0);
    EXPECT_FALSE(engine_registered(id));
  }
  kill_running_engines(*store);  // a second call finds nothing to do
  // Opening the store again, as the next start would, marks the jobs left running as interrupted.
  auto next_start = open_job_store((dir / "data/jobs.sqlite3").string(), store->engine_path);
  ASSERT_TRUE(next_start) << next_start.error();
  for (const auto& id : ids) EXPECT_EQ(job(id).status, "interrupted");

  // After the kill at exit no engine starts any more: a late job stays unfinished.
  const fs::path late_pid = dir / "late.pid";
  // Once the exit kill has run, a new job's thread ends without starting its engine, so no pid
  // file appears and the row stays queued.
  auto late = submit_job(*store, request("glb", {{"hang", true}, {"pid_file", late_pid.string()}}));
  ASSERT_TRUE(late);
  EXPECT_TRUE(eventually([&] { return !thread_registered(late->job_id); }));
  EXPECT_FALSE(fs::exists(late_pid));
  EXPECT_EQ(job(late->job_id).status, "queued");

  // A poisoned registry lock is skipped by the exit kill instead of ending the process.
  store->running_engines->entries.poison_for_testing();
  kill_running_engines(*store);  // a poisoned map is skipped, not fatal
}

TEST_F(JobControl, EngineRegisteredButNotStartedWhenTheExitKillCameFirstNeverStarts) {
  // The kill at exit reaches a registered engine before its thread started it.
  const auto engine = std::make_shared<RunningEngine>();
  (**store->running_engines->entries.lock())["job-late"] = engine;
  kill_running_engines(*store);

  const fs::path ran = dir / "ran";
  SpawnOptions options;
  options.program = "/bin/sh";
  // With sh -c, the first argument after the script becomes $0, so the script creates the file at
  // ran. Its absence proves no process ran.
  options.args = {"-c", "echo > \"$0\"", ran.string()};
  auto started = engine->start(options, store->running_engines->closing);
  ASSERT_TRUE(started) << started.error();
  // start succeeds but answers false: the closing flag set by the kill stops the spawn.
  EXPECT_FALSE(*started);
  EXPECT_EQ((**engine->process.lock()).pid(), -1) << "no process may start after the kill at exit";
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(JobControl, FailingThreadKillsAndUnregistersItsEngine) {
  const fs::path pid_file = dir / "engine.pid";
  // The hook throws once the engine has written its pid, so the thread fails while its engine is
  // running.
  set_wait_loop_hook_for_testing([pid_file](const std::string&) {
    if (fs::exists(pid_file)) throw std::runtime_error("boom");
  });
  auto submitted = submit_job(*store, request("glb", {{"hang", true}, {"pid_file", pid_file.string()}}));
  ASSERT_TRUE(submitted);
  const pid_t engine = read_pid_file(dir / "engine.pid");
  const JobRecord done = wait_done(submitted->job_id);
  set_wait_loop_hook_for_testing(nullptr);
  EXPECT_EQ(done.status, "failed");
  // A thread that throws ends the job failed, with fixed crash texts, and takes its engine down
  // with it.
  EXPECT_EQ(done.message, "conversion worker crashed");
  EXPECT_EQ(done.stderr_text, "internal worker panic");
  EXPECT_EQ(done.stdout_text, "");
  EXPECT_FALSE(engine_registered(submitted->job_id));
  EXPECT_FALSE(process_running(engine));
}

TEST(JobRegistries, AnOlderAttemptNeverRemovesANewerEntry) {
  CancelRegistry cancels;
  auto older = std::make_shared<std::atomic<bool>>(false);
  auto newer = std::make_shared<std::atomic<bool>>(false);
  (**cancels.entries.lock())["job-1"] = older;
  (**cancels.entries.lock())["job-1"] = newer;  // a retry replaces the entry
  // Unregistering with the older flag leaves the newer one in place; only the matching flag
  // removes the entry.
  unregister_cancel_flag(cancels, "job-1", older);
  EXPECT_EQ((**cancels.entries.lock())["job-1"], newer);
  unregister_cancel_flag(cancels, "job-1", newer);
  EXPECT_TRUE((**cancels.entries.lock()).empty());

  auto engines = std::make_shared<RunningEngines>();
  auto start = [] {
    SpawnOptions options;
    options.program = "/bin/true";
    // value() throws if /bin/true cannot be spawned, which stops the test there.
    return std::make_shared<RunningEngine>(ChildProcess::spawn(options).value());
  };
  auto first = start();
  auto second = start();
  {
    (**engines->entries.lock())["job-1"] = first;
    auto first_guard = std::make_unique<RunningEngineGuard>("job-1", engines, first);
    (**engines->entries.lock())["job-1"] = second;
    RunningEngineGuard second_guard("job-1", engines, second);
    // Destroying the first guard must not remove the entry, because the entry now holds the second
    // engine.
    first_guard.reset();
    EXPECT_EQ((**engines->entries.lock())["job-1"], second) << "the older guard left the newer engine alone";
  }
  // Leaving the scope destroys second_guard, which removes its own entry and leaves the map empty.
  EXPECT_TRUE((**engines->entries.lock()).empty());
}

TEST_F(JobControl, WorkerDatabaseThatCannotOpenFailsTheJob) {
  // A folder where the database file should be: the worker's connection fails.
  const fs::path other = dir / "other";
  // A folder at the database path makes the worker's own connection fail to open.
  fs::create_directories(other / "jobs.sqlite3");
  // The worker opens jobs.sqlite3 beside the workspace root, so moving the root to other/jobs
  // points it at that folder.
  store->workspace_root = other / "jobs";
  auto submitted = submit_job(*store, request("glb", json::object()));
  ASSERT_TRUE(submitted);
  ASSERT_TRUE(eventually([&] { return job(submitted->job_id).status == "failed"; }));
  const JobRecord done = job(submitted->job_id);
  EXPECT_EQ(done.message.rfind("cannot open worker database: ", 0), 0u) << done.message;
  // The open error is both the message and the stderr, and the thread unregisters.
  EXPECT_EQ(done.stderr_text, done.message);
  EXPECT_FALSE(thread_registered(submitted->job_id));
}

TEST_F(JobControl, SubmissionAnswersWithoutWaitingForItsThreadToStart) {
  // The starter is held where it begins to open the job's connection; a
  // submission that waited for it would not come back until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto held_out = std::make_shared<std::atomic<bool>>(false);
  // The start hook blocks for up to 60 seconds. If submit_job waited for it, the release below
  // would come only after the timeout, and held_out would be set.
  set_thread_start_hook_for_testing([released, held_out](const std::string&) {
    if (released.wait_for(std::chrono::seconds(60)) != std::future_status::ready) held_out->store(true);
  });
  auto submitted = submit_job(*store, request("glb", json::object()));
  // The release happens only after submit_job has returned, so a quick return proves the
  // submission did not wait for the thread.
  release.set_value();
  ASSERT_TRUE(submitted) << submitted.error();
  EXPECT_EQ(submitted->status, "queued");
  EXPECT_EQ(wait_done(submitted->job_id).status, "ready");
  set_thread_start_hook_for_testing(nullptr);
  EXPECT_FALSE(held_out->load()) << "the submission waited for its thread's start";
}

}  // namespace
}  // namespace yelt::testing
