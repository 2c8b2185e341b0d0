/*
 * Checks PreviewWorkers, a pool that runs submitted requests on a few threads and refuses work
 * beyond a number of requests in flight. The tests pass it a thread limit, an in-flight limit and,
 * optionally, a function that starts a thread and may fail. submit returns nullopt when a request
 * is taken and a reason string when it is refused. Requests are held open with a Gate, and
 * completion is polled for up to 30 seconds instead of blocking.
 */
#include "jobs/preview/preview_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>

namespace yelt {
namespace {
using namespace std::chrono_literals;

// Holds workers inside their request until opened.
class Gate {
 public:
  void wait() { open_.wait(); }
  // A promise's value can be set only once, so each Gate opens once.
  void open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  // Initialized from promise_, so it must stay declared after it; being shared, it lets several
  // workers wait on the same promise.
  std::shared_future<void> open_ = promise_.get_future().share();
};

TEST(PreviewWorkers, ManyRequestsShareAFewThreads) {
  // At most two threads and room for 1000 in flight, so all 200 submissions are taken and must run
  // on no more than two threads, none of them the caller's.
  PreviewWorkers workers(2, 1000);
  std::mutex m;
  std::set<std::thread::id> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(workers.submit([&] {
      std::this_thread::sleep_for(100us);
      {
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
      }
      ++done;
    }), std::nullopt);
  }
  for (int i = 0; i < 3000 && done < 200; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 200);
  EXPECT_LE(workers.threads_started(), 2u);
  EXPECT_LE(threads.size(), 2u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(PreviewWorkers, RefusesBeyondTheRequestsInFlightUntilOneIsAnswered) {
  PreviewWorkers workers(2, 3);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(workers.submit([&] {
      gate.wait();
      ++done;
    }), std::nullopt);
  }
  bool ran_refused = false;
  // The gate holds all three requests, so a fourth exceeds the in-flight limit of 3; it is refused
  // and its body never runs.
  EXPECT_EQ(workers.submit([&] { ran_refused = true; }), std::string(kPreviewBusy));
  gate.open();
  for (int i = 0; i < 3000 && done < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done, 3);
  // The count drops once each worker is back from its request.
  std::optional<std::string> again = kPreviewBusy;
  std::atomic<bool> ran_later{false};
  // Retried because done is counted inside the request body, before the worker has given its slot
  // back.
  for (int i = 0; i < 3000 && again; ++i) {
    again = workers.submit([&] { ran_later = true; });
    if (again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(again, std::nullopt);
  for (int i = 0; i < 3000 && !ran_later; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran_later);
  EXPECT_FALSE(ran_refused);
}

TEST(PreviewWorkers, AThreadThatCannotStartRefusesInsteadOfEndingTheProgram) {
  std::atomic<int> starts{0};
  PreviewWorkers none(4, 8, [&](std::function<void()>, std::thread&) {
    ++starts;
    return false;
  });
  bool ran = false;
  // More refusals than requests may be in flight: each gives its slot back,
  // so none of them turns into "busy" for good.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(none.submit([&] { ran = true; }), std::string(kPreviewNoWorker)) << i;
  EXPECT_FALSE(ran);
  // Each of the 20 refused submissions tried to start a thread once.
  EXPECT_EQ(starts, 20);

  // With one worker running, a request waits for it when no second one starts.
  int allowed = 1;
  // allowed counts down from 1, so only the first start succeeds and every later attempt fails.
  PreviewWorkers one(4, 8, [&](std::function<void()> body, std::thread& out) {
    if (allowed-- <= 0) return false;
    out = std::thread(std::move(body));
    return true;
  });
  Gate gate;
  std::atomic<int> done{0};
  ASSERT_EQ(one.submit([&] {
    gate.wait();
    ++done;
  }), std::nullopt);
  ASSERT_EQ(one.submit([&] { ++done; }), std::nullopt);
  EXPECT_EQ(one.threads_started(), 1u);
  gate.open();
  for (int i = 0; i < 3000 && done < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 2);
}

TEST(PreviewWorkers, AThrowingRequestLeavesTheWorkerServing) {
  PreviewWorkers workers(1, 4);
  std::atomic<bool> ran{false};
  ASSERT_EQ(workers.submit([] { throw std::runtime_error("boom"); }), std::nullopt);
  ASSERT_EQ(workers.submit([&] { ran = true; }), std::nullopt);
  for (int i = 0; i < 3000 && !ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran);
  // The exception stays inside the pool, and the same single worker goes on to run the next
  // request.
  EXPECT_EQ(workers.threads_started(), 1u);
}

TEST(PreviewWorkers, EndingDropsQueuedRequestsAndWaitsForTheRunningOne) {
  std::atomic<bool> queued_ran{false};
  std::atomic<bool> running_done{false};
  Gate started;
  {
    PreviewWorkers workers(1, 4);
    ASSERT_EQ(workers.submit([&] {
      started.open();
      std::this_thread::sleep_for(300ms);
      running_done = true;
    }), std::nullopt);
    ASSERT_EQ(workers.submit([&] { queued_ran = true; }), std::nullopt);
    started.wait();
  }
  // Leaving the block destroyed the pool: it waited for the 300 ms request to finish and discarded
  // the queued one without running it.
  EXPECT_TRUE(running_done);
  EXPECT_FALSE(queued_ran);
}

}  // namespace
}  // namespace yelt
