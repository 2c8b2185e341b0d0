/*
 * Fixture for job-run tests. SetUp sets YELT_CLI_BIN to the test engine and opens a job store on a
 * database file inside the test's temporary folder, and TearDown stops the store's job threads.
 * The helpers load job records, check whether a job's thread or engine is still registered, and
 * run single-value SQL through the store's own locked connection. wait_done polls until the thread
 * registration is gone and only then loads the record, so the record it returns is the one left
 * after the run.
 */
#include "run_fixture.h"

#include <signal.h>

#include <fstream>
#include <thread>

#include "jobs/runs/engine_program.h"
#include "jobs/store/job_rows.h"
#include "support/job_fixture.h"

namespace yelt::testing {
namespace fs = std::filesystem;

// A failed wait is only recorded by EXPECT_TRUE; the file is still read and parsed afterwards.
pid_t read_pid_file(const fs::path& path) {
  EXPECT_TRUE(eventually([&] { return fs::exists(path); })) << path;
  return static_cast<pid_t>(std::stol(read_file(path)));
}

void JobRunTest::SetUp() {
  ::setenv("YELT_CLI_BIN", YELT_TEST_ENGINE, 1);
  auto opened = open_job_store((dir / "data/jobs.sqlite3").string(), locate_engine(std::nullopt));
  ASSERT_TRUE(opened) << opened.error();
  store = *opened;
}

void JobRunTest::TearDown() {
  // store stays null when SetUp stopped before assigning it, so there are then no threads to stop.
  if (store) stop_job_threads(*store);
}

ConversionRequest JobRunTest::request(const std::string& to, json params, const std::string& output) {
  ConversionRequest r;
  r.input = (dir / "input.obj").string();
  r.output = output;
  r.to = to;
  r.format = "obj";
  r.params = std::move(params);
  return r;
}

JobRecord JobRunTest::job(const std::string& job_id) {
  auto loaded = load_job(*store, job_id);
  // load_job yields a result wrapping an optional, and both must hold for a record; otherwise the
  // failure is recorded and a default JobRecord comes back so the test can go on.
  EXPECT_TRUE(loaded && *loaded);
  return loaded && *loaded ? **loaded : JobRecord{};
}

bool JobRunTest::thread_registered(const std::string& job_id) { return job_thread_running(*store, job_id); }

bool JobRunTest::engine_registered(const std::string& job_id) {
  auto g = store->running_engines->entries.lock();
  // A lock that yields an empty guard counts as not registered.
  return g && (*g)->count(job_id) > 0;
}

JobRecord JobRunTest::wait_done(const std::string& job_id) {
  // If the thread never ends, the test is failed, but the record is still loaded and returned.
  EXPECT_TRUE(eventually([&] { return !thread_registered(job_id); })) << "job thread of " << job_id << " did not end";
  return job(job_id);
}

namespace {

// The first column of the query's one row, `job_id` bound to ?1; `missing` when it cannot be read.
template <class T>
T single_value(JobStore& store, const std::string& sql, const std::string& job_id, Result<T> (Statement::*read)(int) const,
               T missing) {
  // The store's database lock is held across prepare, step and read, so the query does not
  // interleave with job threads on the same connection; every failure is reported and answers
  // `missing`.
  auto g = store.db.lock();
  auto stmt = (**g).prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error();
  if (!stmt) return missing;
  stmt->bind(1, job_id);
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << sql;
  if (!row || !*row) return missing;
  // The member pointer picks the column reader, for example &Statement::int64 for integer and
  // &Statement::text for text.
  auto v = ((*stmt).*read)(0);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : missing;
}

}  // namespace

int64_t JobRunTest::integer(const std::string& sql, const std::string& job_id) {
  // -1 marks a failed read, so a count query that could not run differs from a real count of 0.
  return single_value<int64_t>(*store, sql, job_id, &Statement::int64, -1);
}

int64_t JobRunTest::count(const std::string& sql, const std::string& job_id) { return integer(sql, job_id); }

std::string JobRunTest::text(const std::string& sql, const std::string& job_id) {
  return single_value<std::string>(*store, sql, job_id, &Statement::text, std::string());
}

fs::path JobRunTest::attempt_dir(const std::string& job_id, int n) const {
  // For job "j1" and n = 2 this is workspace_root/j1/attempt-2.
  return store->workspace_root / job_id / ("attempt-" + std::to_string(n));
}

}  // namespace yelt::testing
