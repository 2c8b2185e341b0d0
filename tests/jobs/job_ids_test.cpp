/*
 * Tests job id minting: make_job_id returns "job-<clock seconds>-<counter>", with the counter
 * seeded from random bytes and then raised by one per call. Export and artifact ids are derived
 * from job ids as text. Each test resets the counter first so the next id is seeded afresh.
 */
#include "jobs/store/job_ids.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "platform/system_random.h"

namespace yelt {
namespace {

// The four bytes are read big-endian and made odd: 0x12345678 is even and becomes 0x12345679,
// all-ff is already odd, and all-zero becomes 1.
TEST(JobIds, TheSeedIsTheRandomBytesBigEndianMadeOdd) {
  struct Case {
    std::array<uint8_t, 4> bytes;
    uint64_t first;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, 1},
      {{0x12, 0x34, 0x56, 0x78}, 0x12345679},
      {{0xff, 0xff, 0xff, 0xff}, 0xffffffff},
  };
  FixedClockForTesting clock(int64_t{1700000000});
  for (const auto& c : cases) {
    // The bytes are installed before the reset, so the first id after it is seeded from them.
    ScriptedRandomForTesting random([&](std::span<uint8_t> out) { std::copy(c.bytes.begin(), c.bytes.end(), out.begin()); });
    reset_job_id_counter_for_testing();
    EXPECT_EQ(make_job_id(), "job-1700000000-" + std::to_string(c.first));
    EXPECT_EQ(make_job_id(), "job-1700000000-" + std::to_string(c.first + 1));
  }
}

TEST(JobIds, ExportAndArtifactIdsDeriveFromJobIds) {
  reset_job_id_counter_for_testing();
  const std::string job = make_job_id();
  const std::string exported = export_id_from_job_id(make_job_id());
  EXPECT_EQ(exported.rfind("export-", 0), 0u);
  EXPECT_EQ(export_id_from_job_id("job-1700000000-42"), "export-1700000000-42");
  // Every "job-" is rewritten, not only the leading one.
  EXPECT_EQ(export_id_from_job_id("job-job-1"), "export-export-1");
  EXPECT_EQ(artifact_id_for_job("job-1700000000-42"), "artifact-job-1700000000-42");
  // Both kinds draw from the one counter.
  const auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  EXPECT_EQ(counter(exported), counter(job) + 1);
}

TEST(JobIds, UniqueAcrossThreadsFromTheFirstIdOn) {
  reset_job_id_counter_for_testing();
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::mutex mutex;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(make_job_id());
      std::lock_guard lock(mutex);
      for (auto& id : mine) {
        // A counter of 0 would mean an id drawn before the seed was set.
        EXPECT_EQ(id.find("-0"), std::string::npos) << "drawn before seeding: " << id;
        ids.insert(std::move(id));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Exactly kThreads*kEach distinct ids means no call repeated another thread's id.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace yelt
