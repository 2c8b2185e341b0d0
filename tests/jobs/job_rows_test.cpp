/*
 * Tests job rows: serializing a JobRecord to JSON text in a fixed key order or to a value written
 * with sorted keys, loading one row or the newest rows under SQLite's storage-class rules, and
 * appending job events that snapshot the record at each write. db_ gives direct SQL access to the
 * jobs tables, and store_ is the store the loaders read through. A poisoned store lock turns into
 * an error text rather than a crash.
 */
#include <cmath>
#include <limits>

#include "common/clock.h"
#include "support/job_fixture.h"
#include "jobs/store/job_record.h"

namespace yelt {
namespace {
using testing::count;
using testing::exec_ok;
using testing::insert_job;
using testing::text_of;

using JobRows = testing::JobStoreTest;

// Every field is set, and the input holds a backslashed path, non-ASCII text and quotes to
// exercise escaping.
JobRecord sample() {
  JobRecord r;
  r.job_id = "job-1700000000-7";
  r.input = "D:\\数据\\city \"v2\".obj";
  r.output = "/private/out.glb";
  r.dst_format = "glb";
  r.src_format = "obj";
  r.overwrite = true;
  r.status = "ready";
  r.progress = 100;
  r.message = "done";
  r.attempts = 2;
  r.stdout_text = R"({"success":true})";
  r.stderr_text = "warn\n";
  r.created_at = 1700000000;
  r.started_at = 1700000001;
  r.finished_at = 1700000009;
  return r;
}

// output is never written; src_format appears as "format", dst_format as "to", and progress always
// carries a decimal point, so 100 prints as 100.0.
TEST(JobRecordJson, TextFormHasTheDeclaredKeysAndNeverTheOutput) {
  EXPECT_EQ(serialize_job_record(sample()),
            R"({"job_id":"job-1700000000-7","input":"D:\\数据\\city \"v2\".obj","to":"glb","format":"obj",)"
            R"("overwrite":true,"status":"ready","progress":100.0,"message":"done","attempts":2,)"
            R"("stdout":"{\"success\":true}","stderr":"warn\n","created_at":1700000000,"started_at":1700000001,)"
            R"("finished_at":1700000009})");

  JobRecord queued = sample();
  queued.src_format.reset();
  queued.status = "queued";
  queued.progress = 12.5;
  queued.started_at.reset();
  queued.finished_at.reset();
  // 0xff is not valid UTF-8, so the serializer puts the replacement character U+FFFD (EF BF BD) in
  // its place.
  queued.stderr_text = "bad \xff byte";
  const std::string text = serialize_job_record(queued);
  EXPECT_NE(text.find(R"("format":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("progress":12.5)"), std::string::npos);
  EXPECT_NE(text.find(R"("started_at":null,"finished_at":null})"), std::string::npos);
  EXPECT_NE(text.find("bad \xEF\xBF\xBD byte"), std::string::npos);

  // Only an absent optional becomes null; an empty string stays "". NaN has no JSON number form
  // and is written as null.
  queued.src_format = "";
  queued.progress = std::numeric_limits<double>::quiet_NaN();
  const std::string odd = serialize_job_record(queued);
  EXPECT_NE(odd.find(R"("format":"")"), std::string::npos);
  EXPECT_NE(odd.find(R"("progress":null)"), std::string::npos);
}

// Same keys as the text form, still without output, but written in sorted order.
TEST(JobRecordJson, ValueFormWritesSortedKeys) {
  EXPECT_EQ(to_json_text(job_record_to_value(sample())),
            R"({"attempts":2,"created_at":1700000000,"finished_at":1700000009,"format":"obj",)"
            R"("input":"D:\\数据\\city \"v2\".obj","job_id":"job-1700000000-7","message":"done","overwrite":true,)"
            R"("progress":100.0,"started_at":1700000001,"status":"ready","stderr":"warn\n",)"
            R"("stdout":"{\"success\":true}","to":"glb"})");
}

TEST_F(JobRows, ReadingFollowsTheStorageClassRules) {
  insert_job(db_, "job-int-progress", "queued");
  // An integer progress is read back as 50.0, and any nonzero overwrite as true.
  exec_ok(db_, "UPDATE jobs SET progress=50, overwrite=7 WHERE job_id='job-int-progress'");
  auto job = load_job(*store_, "job-int-progress");
  ASSERT_TRUE(job.ok()) << job.error();
  ASSERT_TRUE(job->has_value());
  EXPECT_EQ((*job)->progress, 50.0);
  EXPECT_TRUE((*job)->overwrite);
  EXPECT_FALSE((*job)->src_format.has_value());
  EXPECT_FALSE((*job)->started_at.has_value());

  insert_job(db_, "job-text-started", "running");
  // Text in a timestamp column is not coerced, so the whole load fails.
  exec_ok(db_, "UPDATE jobs SET started_at='soon' WHERE job_id='job-text-started'");
  EXPECT_FALSE(load_job(*store_, "job-text-started").ok());

  insert_job(db_, "job-bad-utf8", "running");
  // A message that is not valid UTF-8 fails the read, unlike serialization, which replaces the bad
  // bytes.
  exec_ok(db_, "UPDATE jobs SET message=CAST(x'61ff' AS TEXT) WHERE job_id='job-bad-utf8'");
  EXPECT_FALSE(load_job(*store_, "job-bad-utf8").ok());

  // A missing id is not an error: the load succeeds with an empty optional.
  auto none = load_job(*store_, "job-missing");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(JobRows, RecentJobsAreNewestFirstWithAClampedLimit) {
  for (int i = 0; i < 205; ++i) insert_job(db_, "job-" + std::to_string(i), "ready", 1000 + i);
  struct Case {
    int64_t limit;
    size_t expected;
  } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {3, 3}, {200, 200}, {1000, 200}};
  for (const auto& c : cases) {
    auto jobs = load_recent_jobs(*store_, c.limit);
    ASSERT_TRUE(jobs.ok());
    EXPECT_EQ(jobs->size(), c.expected) << c.limit;
    EXPECT_EQ(jobs->front().job_id, "job-204");
  }
  // One unreadable row fails the whole listing.
  exec_ok(db_, "UPDATE jobs SET attempts='x' WHERE job_id='job-203'");
  EXPECT_FALSE(load_recent_jobs(*store_, 5).ok());
}

TEST_F(JobRows, EventsCarryTheRecordAsItWasAtEachWrite) {
  FixedClockForTesting clock(int64_t{1750000000});
  insert_job(db_, "job-e", "queued");
  ASSERT_TRUE(publish_job_event(db_, "job-e").ok());
  // update_job writes the second event, stamped by the fixed clock. Publishing for an id with no
  // row adds nothing.
  update_job(db_, "job-e", "failed", 12.5, "conversion failed", "", "boom");
  ASSERT_TRUE(publish_job_event(db_, "job-missing").ok());  // no row, no event

  auto stmt = db_.prepare("SELECT event_sequence,topic,job_id,payload_json,created_at FROM job_events ORDER BY 1");
  ASSERT_TRUE(*stmt->step());
  const int64_t first = *stmt->int64(0);
  EXPECT_EQ(*stmt->text(1), "converter.job.event");
  EXPECT_NE(stmt->text(3)->find(R"("status":"queued","progress":0.0)"), std::string::npos) << *stmt->text(3);
  EXPECT_NE(stmt->text(3)->find(R"("finished_at":null)"), std::string::npos);
  ASSERT_TRUE(*stmt->step());
  // Sequences rise with each write, so ordering by them replays the job's history.
  EXPECT_GT(*stmt->int64(0), first);
  EXPECT_EQ(*stmt->text(2), "job-e");
  EXPECT_NE(stmt->text(3)->find(R"("status":"failed","progress":12.5,"message":"conversion failed")"),
            std::string::npos);
  EXPECT_NE(stmt->text(3)->find(R"("stderr":"boom")"), std::string::npos);
  EXPECT_NE(stmt->text(3)->find(R"("finished_at":1750000000})"), std::string::npos);
  EXPECT_EQ(*stmt->int64(4), 1750000000);
  EXPECT_FALSE(*stmt->step());
}

TEST_F(JobRows, PoisonedLockBecomesTheErrorText) {
  // Both loaders then return the fixed text. The locked publish has no result to check and leaves
  // the events table empty.
  store_->db.poison_for_testing();
  auto job = load_job(*store_, "job-x");
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error(), "jobs database lock poisoned");
  EXPECT_EQ(load_recent_jobs(*store_, 5).error(), "jobs database lock poisoned");
  insert_job(db_, "job-x", "queued");
  publish_job_event_locked(*store_, "job-x");  // skipped quietly
  EXPECT_EQ(count(db_, "SELECT count(*) FROM job_events"), 0);
}

}  // namespace
}  // namespace yelt
