// A full disk when a job's outcome is due: the job thread keeps trying until
// the write succeeds, so no job is left "running" with nothing to end it. The
// data folder is a real small tmpfs.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/operational_log.h"
#include "common/unique_fd.h"
#include "jobs/runs/attempt_outcome.h"
#include "jobs/runs/job_submission.h"
#include "jobs/store/job_rows.h"
#include "run_fixture.h"
#include "support/job_fixture.h"

namespace yelt {
namespace {
namespace fs = std::filesystem;
using testing::eventually;

class FullDisk : public testing::JobRunTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    fs::create_directories(data());
    if (::mount("tmpfs", data().c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    mounted_ = true;
    JobRunTest::SetUp();
  }

  void TearDown() override {
    set_outcome_hook_for_testing(nullptr);
    JobRunTest::TearDown();
    store.reset();
    if (mounted_) ::umount2(data().c_str(), MNT_DETACH);
  }

  fs::path data() const { return dir / "data"; }

  // Writes until the file system has no block left.
  void fill() {
    UniqueFd fd(::open((data() / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const std::string block(4096, 'f');
    while (::write(fd.get(), block.data(), block.size()) > 0) {
    }
  }

  bool logged(const CapturedLogForTesting& log, const std::string& text) {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  bool mounted_ = false;
};

TEST_F(FullDisk, OutcomeIsWrittenOnceSpaceComesBack) {
  testing::write_file(dir / "input.obj", "o cube\n");
  CapturedLogForTesting log;
  // The disk fills after the engine has ended; its large result must then go
  // into the database.
  set_outcome_hook_for_testing([this](const std::string&) { fill(); });
  const std::string result(400000, 'r');
  auto submitted = submit_job(*store, request("glb", {{"result_raw", result}, {"exit_code", 1}}));
  ASSERT_TRUE(submitted) << submitted.error();
  const std::string id = submitted->job_id;

  ASSERT_TRUE(eventually(
      [&] { return logged(log, "DIRUVazavodur cannot record the outcome of job " + id + ", trying again: "); },
      std::chrono::seconds(60)));
  EXPECT_TRUE(logged(log, "database or disk is full"));
  set_outcome_hook_for_testing(nullptr);
  EXPECT_TRUE(thread_registered(id)) << "the thread waits for space";
  // The window reads what the job waits for, in the job and in the list.
  ASSERT_TRUE(eventually([&] { return job(id).message == kWaitingForDiskSpace; })) << job(id).message;
  EXPECT_EQ(job(id).status, "running");
  const auto listed = load_recent_jobs(*store, 10);
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(listed->front().message, kWaitingForDiskSpace);

  fs::remove(data() / "filler");
  const JobRecord done = wait_done(id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.message, "conversion failed");
  EXPECT_EQ(done.stdout_text.size(), result.size());
  // Nothing left to show on a later attempt of the job.
  auto waits = store->running_engines->outcome_waits.lock();
  ASSERT_TRUE(waits);
  EXPECT_TRUE((*waits)->empty());
}

// The earlier run ended without a word (its connection, and so its journal,
// is still there) and the disk is full at the next start.
TEST_F(FullDisk, StartShowsTheJobsAndMarksThemInterruptedOnceAWriteSucceeds) {
  {
    auto guard = lock_jobs_db(*store);
    ASSERT_TRUE(guard);
    testing::insert_job(**guard, "job-left-running", "running");
  }
  fill();
  CapturedLogForTesting log;
  auto next = open_job_store((data() / "jobs.sqlite3").string(), store->engine_path);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(logged(log, "DIRUVazavodur interrupted jobs are marked once the disk has room again: "));
  const auto shown = load_job(**next, "job-left-running");
  ASSERT_TRUE(shown && *shown);
  EXPECT_EQ((*shown)->status, "running");

  // A job started meanwhile is not the earlier run's.
  {
    auto guard = lock_jobs_db(**next);
    fs::remove(data() / "filler");
    testing::insert_job(**guard, "job-of-this-run", "queued");
  }
  EXPECT_TRUE(eventually([&] {
    auto j = load_job(**next, "job-left-running");
    return j && *j && (*j)->status == "interrupted";
  }, std::chrono::seconds(60)));
  EXPECT_EQ(load_job(**next, "job-of-this-run").value()->status, "queued");
}

}  // namespace
}  // namespace yelt
