// The job host over a real job store: the two queries it owns and the
// answers it relays from the store's operations.
#include <gtest/gtest.h>

#include "agent_host_fixture.h"
#include "shell/agent_adapters/job_store_host.h"

namespace yelt {
namespace {

// Fixture over a real job store; raw_, store_, count, insert_event and job_payload come from the
// base fixture.
class JobHostTest : public testing::AgentHostTest {
 protected:
  // Writes a job row straight into the jobs table with a fixed input and formats. id and status
  // are spliced into the SQL unquoted, so they must not contain a single quote. ASSERT_TRUE here
  // returns only from this helper, not from the calling test.
  void insert_job(const std::string& id, const std::string& status, int64_t created_at) {
    ASSERT_TRUE(raw_.exec(
        "INSERT INTO jobs(job_id,input,output,dst_format,src_format,overwrite,request_json,status,created_at) "
        "VALUES ('" + id + "','/in/a.obj','','glb','obj',0,'{}','" + status + "'," + std::to_string(created_at) + ")"));
  }

  // Collects each item's "sequence" in order. An error result gives an empty list, so callers
  // assert success first to keep a failure from matching an expected empty case.
  static std::vector<int64_t> sequences(const Result<std::vector<json>>& items) {
    std::vector<int64_t> out;
    if (items) {
      for (const json& i : *items) out.push_back(i["sequence"].get<int64_t>());
    }
    return out;
  }

  // The store does not exist until the base SetUp runs, so the host starts on a null store. SetUp
  // rebinds it after the base fixture has opened store_.
  JobStoreHost host_{nullptr};
  void SetUp() override {
    AgentHostTest::SetUp();
    host_ = JobStoreHost(store_);
  }
};

// The three events receive sequences 1, 2 and 3 in insert order. The cases show four rules: a
// repeated topic adds no duplicates, an unknown topic matches nothing, a negative "after" acts
// like 0, and a limit of 0 or -1 still returns one item.
TEST_F(JobHostTest, EventsAfterASequenceByTopicWithinTheLimit) {
  insert_event("job-1", job_payload("job-1"), "converter.job.event");
  insert_event("job-1", "42", "other.topic");
  insert_event("job-2", job_payload("job-2"), "converter.job.event");
  struct Case {
    const char* name;
    int64_t after;
    std::vector<std::string> topics;
    int64_t limit;
    std::vector<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"every topic", 0, {}, 50, {1, 2, 3}},
      {"one topic", 0, {"converter.job.event"}, 50, {1, 3}},
      {"two topics, one twice", 0, {"other.topic", "converter.job.event", "other.topic"}, 50, {1, 2, 3}},
      {"an unknown topic", 0, {"nothing"}, 50, {}},
      {"after a negative sequence", -5, {}, 50, {1, 2, 3}},
      {"after 2", 2, {}, 50, {3}},
      {"limit 0", 0, {}, 0, {1}},
      {"limit -1", 0, {}, -1, {1}},
  };
  for (const Case& c : cases) {
    auto items = host_.host_job_events(c.after, c.topics, c.limit);
    ASSERT_TRUE(items) << c.name << ": " << items.error();
    EXPECT_EQ(sequences(items), c.expected) << c.name;
  }
  auto items = host_.host_job_events(0, {}, 10);
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0]["job_id"], "job-1");
  EXPECT_EQ((*items)[0]["topic"], "converter.job.event");
  EXPECT_EQ((*items)[0]["job"], json::parse(job_payload("job-1"))) << "the payload as stored";
  // The event inserted for job-1 with payload 42 reports a null job_id and the bare number as
  // "job". So job_id is not taken from the row's job argument when the payload is not a job
  // object.
  EXPECT_EQ((*items)[1], (json{{"sequence", 2}, {"topic", "other.topic"}, {"job_id", nullptr}, {"job", 42}}));

  // These become sequences 4 to 203. A limit of 1000 still yields only 200, so the page size is
  // capped at 200.
  for (int i = 0; i < 200; ++i) insert_event("job-3", job_payload("job-3"));
  EXPECT_EQ(host_.host_job_events(0, {}, 1000)->size(), 200u);

  // The undecodable event is sequence 204. A page after 200 reaches it, so the whole call fails
  // rather than skipping the row.
  insert_event("job-4", "{broken");
  auto broken = host_.host_job_events(200, {}, 1000);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("decode job event: ")) << broken.error();
  // The topic filter excludes the broken row, and a 200-item page from 0 stops at sequence 200, so
  // both queries still succeed.
  EXPECT_TRUE(host_.host_job_events(0, {"other.topic"}, 10)) << "the broken row is not among these";
  EXPECT_TRUE(host_.host_job_events(0, {}, 200)) << "nor among the first 200";
}

// A job with no artifact has null artifact fields and previewable false. An unknown id gives an
// empty optional on every read, not an error.
TEST_F(JobHostTest, JobReadsAndTheirEmptyAnswers) {
  insert_job("job-q", "queued", 5);
  auto artifact = host_.host_job_artifact("job-q");
  ASSERT_TRUE(artifact) << artifact.error();
  ASSERT_TRUE(*artifact);
  EXPECT_EQ(**artifact, (json{{"job_id", "job-q"}, {"status", "queued"}, {"to", "glb"}, {"input", "/in/a.obj"},
                              {"output", ""}, {"artifact_id", nullptr}, {"kind", nullptr}, {"size_bytes", nullptr},
                              {"sha256", nullptr}, {"previewable", false}, {"artifact_state", nullptr}}));
  EXPECT_FALSE(host_.host_job_artifact("job-none").value());
  EXPECT_FALSE(host_.host_get_job("job-none").value());
  EXPECT_FALSE(host_.host_retry_job("job-none").value());
  EXPECT_FALSE(host_.host_cancel_job("job-none").value());
  EXPECT_EQ(host_.host_get_job("job-q").value()->at("status"), "queued");

  insert_job("job-r", "ready", 6);
  // Retrying a ready job returns it unchanged. Cancelling it gives an empty answer and writes no
  // event row.
  EXPECT_EQ(host_.host_retry_job("job-r").value()->at("status"), "ready") << "a ready job is answered unchanged";
  EXPECT_FALSE(host_.host_cancel_job("job-r").value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_events WHERE job_id='job-r'"), 0);
  // A list limit of 0 is raised to one item, and jobs come newest first by created_at: job-r (6)
  // before job-q (5).
  EXPECT_EQ(host_.host_list_jobs(0)->size(), 1u);
  EXPECT_EQ(host_.host_list_jobs(50)->front()["job_id"], "job-r");
}

// Both refusals come from the store's validation. The first message is matched exactly and the
// second by prefix, and neither leaves a jobs row.
TEST_F(JobHostTest, SubmitRefusesWhatTheStoreRefuses) {
  const json request = {{"input", "/in/a.obj"}, {"output", "/out/a.glb"}, {"to", "glb"}, {"params", json::array()}};
  EXPECT_EQ(host_.host_submit_job(request).error(), "conversion params must be a JSON object");
  json no_input = request;
  no_input.erase("input");
  auto refused = host_.host_submit_job(no_input);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid conversion request: ")) << refused.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
}

// With the lock poisoned, both queries give the same fixed error text instead of touching the
// store.
TEST_F(JobHostTest, APoisonedDesktopLockIsAnError) {
  store_->db.poison_for_testing();
  EXPECT_EQ(host_.host_job_artifact("job-q").error(), "jobs database lock poisoned");
  EXPECT_EQ(host_.host_job_events(0, {}, 1).error(), "jobs database lock poisoned");
}

}  // namespace
}  // namespace yelt
