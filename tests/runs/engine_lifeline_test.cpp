// However the host ends, its engines and their children end with it: a real
// host process (the job driver) runs the test engine, which starts a child of
// its own, and is then ended by a signal.
#include <signal.h>

#include <gtest/gtest.h>

#include "common/sqlite_db.h"
#include "jobs/store/job_rows.h"
#include "jobs/store/job_store.h"
#include "platform/child_process.h"
#include "run_fixture.h"
#include "support/temp_dir.h"

namespace yelt {
namespace {

using testing::eventually;
using testing::process_running;
using testing::read_pid_file;

class EngineLifeline : public ::testing::TestWithParam<int> {};

TEST_P(EngineLifeline, NoEngineNorItsChildOutlivesTheHost) {
  testing::TempDir dir;
  testing::write_file(dir / "input.obj", "o cube\n");
  const json params = {{"hang", true},
                       {"pid_file", (dir / "engine.pid").string()},
                       {"grandchild_pid_file", (dir / "grandchild.pid").string()}};
  SpawnOptions options;
  options.program = YELT_JOB_DRIVER;
  options.args = {dir.path().string(), params.dump()};
  options.stderr_mode = ChildOutput::kInherit;
  auto driver = ChildProcess::spawn(options);
  ASSERT_TRUE(driver.ok()) << driver.error();

  const pid_t engine = read_pid_file(dir / "engine.pid");
  const pid_t grandchild = read_pid_file(dir / "grandchild.pid");
  ASSERT_TRUE(process_running(engine));
  ASSERT_TRUE(process_running(grandchild));
  // The engine's supervisor, the one waiting for the next engine and the
  // process that makes those, started while the engine already runs.
  std::vector<pid_t> supervisors;
  EXPECT_TRUE(eventually([&] {
    supervisors = testing::child_processes(driver->pid());
    return supervisors.size() == 3;
  })) << supervisors.size();

  ASSERT_EQ(::kill(driver->pid(), GetParam()), 0);
  EXPECT_EQ(driver->wait().signal, GetParam());
  EXPECT_TRUE(eventually([&] { return !process_running(engine); }, std::chrono::seconds(10))) << "engine " << engine;
  EXPECT_TRUE(eventually([&] { return !process_running(grandchild); }, std::chrono::seconds(10)))
      << "engine's child " << grandchild;
  for (const pid_t supervisor : supervisors) {
    EXPECT_TRUE(eventually([&] { return !process_running(supervisor); }, std::chrono::seconds(10)))
        << "supervisor " << supervisor;
  }
  // Nothing may outlive the test even when the check failed.
  ::kill(engine, SIGKILL);
  ::kill(grandchild, SIGKILL);
  for (const pid_t supervisor : supervisors) ::kill(supervisor, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Signals, EngineLifeline, ::testing::Values(SIGKILL, SIGHUP, SIGABRT, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// An exit request by signal kills the engine through the exit handling; the
// job thread must then leave the job for the next start, which reads it as
// "interrupted", not as a failed conversion.
class ExitRequest : public ::testing::TestWithParam<int> {};

TEST_P(ExitRequest, LeavesTheRunningJobForRecoveryAtTheNextStart) {
  testing::TempDir dir;
  testing::write_file(dir / "input.obj", "o cube\n");
  const json params = {{"hang", true}, {"pid_file", (dir / "engine.pid").string()}};
  SpawnOptions options;
  options.program = YELT_JOB_DRIVER;
  options.args = {dir.path().string(), params.dump(), "exit-path"};
  options.stderr_mode = ChildOutput::kInherit;
  auto driver = ChildProcess::spawn(options);
  ASSERT_TRUE(driver.ok()) << driver.error();
  const pid_t engine = read_pid_file(dir / "engine.pid");

  ASSERT_EQ(::kill(driver->pid(), GetParam()), 0);
  const ExitStatus ended = driver->wait();
  ::kill(engine, SIGKILL);
  ASSERT_EQ(ended.code, 0) << ended.describe();

  auto db = Database::open((dir / "jobs.sqlite3").string());
  ASSERT_TRUE(db) << db.error();
  auto failed = db->prepare("SELECT COUNT(*) FROM job_events WHERE payload_json LIKE '%\"failed\"%'");
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->step().value());
  EXPECT_EQ(failed->int64(0).value(), 0) << "no failure was announced";
  failed = Statement();

  auto store = open_job_store((dir / "jobs.sqlite3").string(), YELT_TEST_ENGINE);
  ASSERT_TRUE(store) << store.error();
  auto jobs = load_recent_jobs(**store, 10);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->front().status, "interrupted");
  EXPECT_EQ(jobs->front().message, "interrupted by host restart");
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitRequest, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace yelt
