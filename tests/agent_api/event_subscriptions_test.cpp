// Event subscriptions and the long poll over a real job store's job_events.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent_api/methods/session_methods/event_subscriptions.h"
#include "agent_host_fixture.h"
#include "common/clock.h"
#include "common/monotonic_clock.h"
#include "shell/agent_adapters/job_store_host.h"

namespace yelt {
namespace {

using namespace std::chrono_literals;
// The topic that every subscription in these tests names and that every delivered item is expected
// to carry.
constexpr const char* kTopic = "converter.job.event";

class EventsTest : public testing::AgentHostTest {
 protected:
  // Two sessions are opened at the same now_, so jobs and subscriptions can be split between them.
  void SetUp() override {
    AgentHostTest::SetUp();
    now_ = unix_now();
    a_ = open_session(now_);
    b_ = open_session(now_);
  }

  // Merges any extra parameters with the topics; on failure the expectation records the code and
  // an empty id comes back.
  std::string subscribe(const std::string& session, json topics = json::array({kTopic}), json extra = {}) {
    json params = extra.is_object() ? extra : json::object();
    params["topics"] = std::move(topics);
    auto answer = call(session, "events.subscribe", params, now_);
    EXPECT_TRUE(answer) << code_of(answer);
    return answer ? answer->result["subscription_id"].get<std::string>() : std::string();
  }

  // Sends the subscription id along with any extra parameters, such as limit, after_sequence or
  // wait_ms.
  AgentResult<JsonRpcResponse> next(const std::string& session, const std::string& id, json extra = json::object()) {
    extra["subscription_id"] = id;
    return call(session, "events.next", extra, now_);
  }

  // The sequences of the items of a successful answer.
  static std::vector<int64_t> sequences(const AgentResult<JsonRpcResponse>& answer) {
    std::vector<int64_t> out;
    if (!answer) return out;
    for (const json& item : answer->result["items"]) out.push_back(item["sequence"].get<int64_t>());
    return out;
  }

  // Reads the subscription's stored last_sequence straight from the shared map while holding its
  // lock; at throws if the id is gone.
  int64_t stored_sequence(const std::string& id) {
    auto subs = state_->subscriptions.lock();
    return (*subs)->at(id).last_sequence;
  }

  // Events of jobs that no session owns, or that another session owns, are not delivered to this
  // session.
  void own(const std::string& session, const std::string& job_id) {
    ASSERT_TRUE(record_agent_job(*state_, session, job_id));
  }

  int64_t now_ = 0;
  std::string a_;
  std::string b_;
};

// Sixteen topics of 128 bytes each is the largest list accepted. Duplicates are echoed back as
// given, and a single bad entry fails the whole call with a protocol_incompatible error.
TEST_F(EventsTest, TopicsMustBeOneToSixteenTextsOfOneTo128Bytes) {
  const std::string t128(128, 't');
  json sixteen = json::array();
  for (int i = 0; i < 16; ++i) sixteen.push_back(t128);
  json seventeen = sixteen;
  seventeen.push_back("x");
  struct Case {
    const char* name;
    json topics;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"16 topics of 128 bytes", sixteen, "ok"},
      {"duplicates kept", json::array({kTopic, kTopic}), "ok"},
      {"17 topics", seventeen, "agent.events.topics_invalid"},
      {"an empty topic", json::array({kTopic, ""}), "agent.events.topics_invalid"},
      {"129 bytes", json::array({std::string(129, 't')}), "agent.events.topics_invalid"},
      {"empty array", json::array(), "agent.events.topics_invalid"},
      {"a number among them", json::array({kTopic, 5}), "agent.events.topics_invalid"},
      {"one text, not a list", kTopic, "agent.events.topics_invalid"},
  };
  for (const Case& c : cases) {
    auto answer = call(a_, "events.subscribe", {{"topics", c.topics}}, now_);
    EXPECT_EQ(code_of(answer), c.code) << c.name;
    if (answer) {
      EXPECT_EQ(answer->result["topics"], c.topics) << c.name;
      EXPECT_EQ(answer->result["after_sequence"], 0) << c.name;
    } else {
      EXPECT_EQ(answer.error().kind, "protocol_incompatible");
    }
  }
  // A negative after_sequence is raised to 0, and ids start with sub-.
  auto negative = call(a_, "events.subscribe", {{"topics", {kTopic}}, {"after_sequence", -4}}, now_);
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->result["after_sequence"], 0);
  const std::string id = negative->result["subscription_id"];
  EXPECT_TRUE(id.starts_with("sub-")) << id;
}

// Each session holds at most eight subscriptions. The ninth pushes out the one whose id sorts
// first as text, and another session's subscription neither counts toward the limit nor is
// removed.
TEST_F(EventsTest, NinthSubscriptionEvictsTheSmallestId) {
  const std::string other = subscribe(b_);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(subscribe(a_));
  // The eviction happens before the ninth is stored: it drops the smallest of the eight.
  const std::string evicted = *std::min_element(ids.begin(), ids.end());
  ids.push_back(subscribe(a_));
  size_t own = 0;
  {
    auto subs = state_->subscriptions.lock();
    for (const auto& [id, sub] : **subs) own += sub.session_id == a_;
    EXPECT_FALSE((*subs)->contains(evicted));
    EXPECT_TRUE((*subs)->contains(other)) << "another session's subscriptions do not count";
  }
  EXPECT_EQ(own, 8u);
  // The evicted id is unknown to events.next, while the other eight, including the newest, still
  // answer.
  for (const std::string& id : ids) {
    EXPECT_EQ(code_of(next(a_, id)), id == evicted ? "agent.events.subscription_unknown" : "ok") << id;
  }
}

TEST_F(EventsTest, LimitAndAfterSequenceBounds) {
  own(a_, "job-a");
  // 250 events on an owned job give the sequences 1..250 to page through.
  for (int i = 0; i < 250; ++i) insert_event("job-a", job_payload("job-a"));
  const std::string id = subscribe(a_);
  struct Case {
    const char* name;
    json params;
    size_t items;
    int64_t first;
  };
  // limit 0 or -1 is raised to 1 and 500 is cut to 200. A fraction, a text or a number too large
  // for 64 bits falls back to 50. A negative after_sequence reads from the start, and after 240
  // leaves only 241..250, which is ten items.
  const std::vector<Case> cases = {
      {"limit 0", {{"limit", 0}, {"after_sequence", 0}}, 1, 1},
      {"limit -1", {{"limit", -1}, {"after_sequence", 0}}, 1, 1},
      {"limit 500", {{"limit", 500}, {"after_sequence", 0}}, 200, 1},
      {"limit 2.5", {{"limit", 2.5}, {"after_sequence", 0}}, 50, 1},
      {"limit as text", {{"limit", "10"}, {"after_sequence", 0}}, 50, 1},
      {"limit too large for 64 bits", {{"limit", json::parse("18446744073709551615")}, {"after_sequence", 0}}, 50, 1},
      {"after -3", {{"limit", 5}, {"after_sequence", -3}}, 5, 1},
      {"after 240", {{"limit", 50}, {"after_sequence", 240}}, 10, 241},
  };
  for (const Case& c : cases) {
    auto answer = next(a_, id, c.params);
    ASSERT_TRUE(answer) << c.name << ": " << code_of(answer);
    const auto seqs = sequences(answer);
    EXPECT_EQ(seqs.size(), c.items) << c.name;
    if (!seqs.empty()) {
      EXPECT_EQ(seqs.front(), c.first) << c.name;
    }
    // next_sequence is the sequence of the last delivered item.
    EXPECT_EQ(answer->result["next_sequence"], seqs.empty() ? 0 : seqs.back()) << c.name;
  }
  // The after 240 case delivered sequence 250, the highest of all cases, so 250 is what is kept.
  EXPECT_EQ(stored_sequence(id), 250) << "the greatest delivered sequence is kept";

  // A smaller after_sequence reads again; the stored sequence stays the greater.
  auto again = next(a_, id, {{"after_sequence", 10}, {"limit", 2}});
  EXPECT_EQ(sequences(again), (std::vector<int64_t>{11, 12}));
  EXPECT_EQ(stored_sequence(id), 250);
}

// Without after_sequence, each call continues from the stored sequence: first 1..3, then 4..5,
// then an empty answer that keeps next_sequence at 5.
TEST_F(EventsTest, ConsecutiveCallsNeverRepeatAnEvent) {
  own(a_, "job-a");
  for (int i = 0; i < 5; ++i) insert_event("job-a", job_payload("job-a"));
  const std::string id = subscribe(a_);
  EXPECT_EQ(sequences(next(a_, id, {{"limit", 3}})), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(sequences(next(a_, id, {{"limit", 3}})), (std::vector<int64_t>{4, 5}));
  auto empty = next(a_, id);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->result["items"].empty());
  EXPECT_EQ(empty->result["next_sequence"], 5);
}

TEST_F(EventsTest, OnlyTheSessionsOwnJobsAndTheSequenceMovesPastTheRest) {
  own(a_, "job-a");
  own(b_, "job-b");
  // Sequences follow insert order: 1 is the desktop job, 2 is a, 3 is b, 4 is a and 5 is b.
  insert_event("job-desk", job_payload("job-desk"));  // the desktop user's job: nobody's
  insert_event("job-a", job_payload("job-a", "queued"));
  insert_event("job-b", job_payload("job-b"));
  insert_event("job-a", job_payload("job-a", "ready"));
  insert_event("job-b", job_payload("job-b"));

  const std::string sa = subscribe(a_);
  auto a = next(a_, sa);
  ASSERT_TRUE(a) << code_of(a);
  EXPECT_EQ(sequences(a), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(a->result["next_sequence"], 5) << "past the other session's last event";
  const json& item = a->result["items"][0];
  EXPECT_EQ(item["job_id"], "job-a");
  EXPECT_EQ(item["topic"], kTopic);
  EXPECT_EQ(item["job"]["status"], "queued");
  EXPECT_EQ(item["job"]["input_name"], "job-a.obj");
  EXPECT_EQ(item["job"]["output_name"], "out.glb");
  // The projected job shows names, not paths, and leaves out engine output.
  for (const char* hidden : {"stdout", "stderr", "input", "output"}) EXPECT_FALSE(item["job"].contains(hidden)) << hidden;

  const std::string sb = subscribe(b_);
  EXPECT_EQ(sequences(next(b_, sb)), (std::vector<int64_t>{3, 5}));

  // Only other owners' events: an empty answer whose sequence still moves on.
  insert_event("job-desk", job_payload("job-desk"));
  insert_event("job-b", job_payload("job-b"));
  // Rows 6 (desktop) and 7 (b) are new. limit 1 reads only row 6, so next_sequence becomes 6, not
  // 7: the limit bounds the rows read, not only the items returned.
  auto foreign = next(a_, sa, {{"limit", 1}});
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(foreign->result["items"].empty());
  EXPECT_EQ(foreign->result["next_sequence"], 6);
  EXPECT_EQ(stored_sequence(sa), 6);

  // While it waits, the poll reads on past other owners' events to its own.
  insert_event("job-a", job_payload("job-a"));
  // Row 8 belongs to a; the waiting call reads past row 7 to reach it, even though limit is 1.
  auto waited = next(a_, sa, {{"limit", 1}, {"wait_ms", 5000}});
  EXPECT_EQ(sequences(waited), (std::vector<int64_t>{8}));
}

TEST_F(EventsTest, AnEventWrittenDuringTheWaitIsAnswered) {
  own(a_, "job-a");
  const std::string id = subscribe(a_);
  // The deadline cannot pass while the clock stands: only the new row ends the wait.
  FixedMonotonicClockForTesting clock;
  // The call runs on another thread. After 150 ms it must still be waiting, and the row inserted
  // then must come back as sequence 1.
  auto waiting = std::async(std::launch::async, [&] { return next(a_, id, {{"wait_ms", 5000}}); });
  EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
  insert_event("job-a", job_payload("job-a"));
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(sequences(waiting.get()), (std::vector<int64_t>{1}));
}

// Counts the event queries a wait makes.
class CountingJobHost : public JobStoreHost {
 public:
  using JobStoreHost::JobStoreHost;
  Result<std::vector<json>> host_job_events(int64_t after, const std::vector<std::string>& topics,
                                            int64_t limit) override {
    ++queries;
    return JobStoreHost::host_job_events(after, topics, limit);
  }
  // The waiting thread increments this while the test thread reads it, hence the atomic.
  std::atomic<int> queries{0};
};

TEST_F(EventsTest, TheWaitEndsAtItsDeadlineAndSleepsBetweenQueries) {
  auto host = std::make_shared<CountingJobHost>(store_);
  // The state is reopened on the same database with the counting host, and a new session and
  // subscription are made on that state.
  auto counted = open_agent_state(state_->context.engine_path, dir_.path().string(),
                                  (dir_ / "data" / "jobs.sqlite3").string(), host);
  ASSERT_TRUE(counted);
  state_ = *counted;
  const std::string session = open_session(now_);
  const std::string id = subscribe(session);

  // wait_ms 0 queries once and returns; with no events after 7, next_sequence echoes 7.
  auto at_once = next(session, id, {{"wait_ms", 0}, {"after_sequence", 7}});
  ASSERT_TRUE(at_once);
  EXPECT_TRUE(at_once->result["items"].empty());
  EXPECT_EQ(at_once->result["next_sequence"], 7);
  EXPECT_EQ(host->queries.load(), 1) << "wait_ms 0 queries exactly once";

  FixedMonotonicClockForTesting clock;
  host->queries = 0;
  // 9999 ms is asked for, but the wait is capped at 5000 ms, measured on the held clock.
  auto waiting = std::async(std::launch::async, [&] { return next(session, id, {{"wait_ms", 9999}}); });
  std::this_thread::sleep_for(500ms);
  // About ten queries in half a second; a loop without its sleep would make thousands.
  EXPECT_LE(host->queries.load(), 15);
  EXPECT_GE(host->queries.load(), 1);
  // 4999 ms on the held clock is short of the cap, so the call must keep waiting; 2 ms more brings
  // it to 5001, past the deadline.
  clock.advance(4999ms);
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "the wait is cut to 5000 ms, not less";
  clock.advance(2ms);
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  auto answer = waiting.get();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->result["items"].empty());
  // The 7 from the first call carried over as the stored sequence.
  EXPECT_EQ(answer->result["next_sequence"], 7);
}

// Row 1 is good and row 2 is not JSON. The whole call fails, delivers nothing and leaves the
// stored sequence at 0, so the good row can still be read.
TEST_F(EventsTest, ACorruptPayloadIsRetryableAndMovesNothing) {
  own(a_, "job-a");
  insert_event("job-a", job_payload("job-a"));
  insert_event("job-a", "{not json");
  const std::string id = subscribe(a_);
  auto answer = next(a_, id);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "agent.events.read_failed");
  EXPECT_EQ(answer.error().kind, "engine_unavailable");
  EXPECT_TRUE(answer.error().retryable);
  EXPECT_FALSE(answer.error().details) << "the host's text stays in the host";
  EXPECT_EQ(stored_sequence(id), 0);
  EXPECT_EQ(sequences(next(a_, id, {{"limit", 1}})), (std::vector<int64_t>{1})) << "the good row before it";
}

TEST_F(EventsTest, SubscriptionsBelongToTheirSession) {
  const std::string id = subscribe(a_);
  // Another session can neither read from nor remove a's subscription: next answers unknown, and
  // unsubscribe succeeds with unsubscribed false.
  EXPECT_EQ(code_of(next(b_, id)), "agent.events.subscription_unknown");
  auto refused = call(b_, "events.unsubscribe", {{"subscription_id", id}}, now_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result, (json{{"subscription_id", id}, {"unsubscribed", false}}));
  EXPECT_EQ(code_of(next(a_, id)), "ok");

  // For both methods, an empty or non-text id is reported as missing rather than unknown.
  for (const char* method : {"events.next", "events.unsubscribe"}) {
    EXPECT_EQ(code_of(call(a_, method, {{"subscription_id", ""}}, now_)), "agent.events.subscription_missing");
    EXPECT_EQ(code_of(call(a_, method, {{"subscription_id", 3}}, now_)), "agent.events.subscription_missing");
  }
  auto removed = call(a_, "events.unsubscribe", {{"subscription_id", id}}, now_);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->result["unsubscribed"], true);
  EXPECT_EQ(code_of(next(a_, id)), "agent.events.subscription_unknown");

  // With the lock on the subscription map poisoned, each of the three methods fails with a
  // retryable state_unavailable error.
  state_->subscriptions.poison_for_testing();
  for (const auto& [method, params] : {std::pair{"events.subscribe", json{{"topics", {kTopic}}}},
                                       std::pair{"events.next", json{{"subscription_id", id}}},
                                       std::pair{"events.unsubscribe", json{{"subscription_id", id}}}}) {
    auto answer = call(a_, method, params, now_);
    ASSERT_FALSE(answer) << method;
    EXPECT_EQ(answer.error().code, "agent.events.state_unavailable") << method;
    EXPECT_TRUE(answer.error().retryable) << method;
  }
}

}  // namespace
}  // namespace yelt
