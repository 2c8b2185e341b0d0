/*
 * Checks the three steps that turn an engine's files into job state. last_progress_line picks the
 * newest whole JSON line from progress text. summarize_engine_result rewrites the engine's result
 * JSON with the host's totals. poll_engine_progress reads progress.ndjson beside the staged
 * artifact and stores it on the job row. The PollProgress fixture opens a job store in a temporary
 * folder and inserts one running row, job-1, which every poll updates and which stored() and
 * events() read back. The large-file cases pin the 65536-byte tail window, and the FIFO cases
 * check that neither reader blocks on a file that has no writer.
 */
#include "jobs/runs/engine_progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "jobs/store/job_rows.h"
#include "jobs/runs/attempt_outcome.h"
#include "jobs/store/job_store.h"
#include "support/temp_dir.h"

namespace yelt {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The newest line that parses as JSON in full wins, and a broken newer line falls back to an older
// one. A line that parses but has the wrong field types still counts, with 0 for percent and empty
// for message, as the bare number and text cases show. Percent is not clamped: 150 stays 150.
TEST(LastProgressLine, PicksNewestParsableLine) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<double> percent;  // none: no line parses
    std::string message;
  };
  const std::vector<Case> cases = {
      {"plain", "{\"percent\":10,\"message\":\"a\"}\n{\"percent\":20.5,\"message\":\"b\"}\n", 20.5, "b"},
      {"cut-off last line", "{\"percent\":10,\"message\":\"a\"}\n{\"percent\":2", 10, "a"},
      {"crlf", "{\"percent\":30,\"message\":\"c\"}\r\n", 30, "c"},
      {"bare number", "{\"percent\":10}\n42\n", 0, ""},
      {"percent as text", "{\"percent\":\"50\",\"message\":\"m\"}", 0, "m"},
      {"message not text", "{\"percent\":150,\"message\":7}", 150, ""},
      {"surrounding white space", "  {\"percent\":1} \n", 1, ""},
      {"trailing garbage", "{\"percent\":5}\n{\"percent\":6} x\n", 5, ""},
      {"nothing parses", "not json\n{", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto line = last_progress_line(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference both optionals.
    ASSERT_EQ(line.has_value(), c.percent.has_value()) << c.name;
    if (!line) continue;
    EXPECT_DOUBLE_EQ(line->percent, *c.percent) << c.name;
    EXPECT_EQ(line->message, c.message) << c.name;
  }
}

TEST(SummarizeEngineResult, KeepsEngineKeysAndSetsTotals) {
  // Engine keys are kept and printed in sorted order, nested ones too. success is forced to true
  // even when the engine said false. size_bytes and tile_count come from the arguments, and
  // layer_count falls back to the tile count, 3 here.
  EXPECT_EQ(summarize_engine_result(R"({"success":false,"z":{"b":1,"a":2},"note":"x"})", 10, 3),
            R"({"layer_count":3,"note":"x","size_bytes":10,"success":true,"tile_count":3,"z":{"a":2,"b":1}})");
  const std::string fallback = R"({"layer_count":0,"schema_version":1,"size_bytes":7,"success":true,"tile_count":0})";
  // Any text that is not a JSON object gives the same fallback, and only the fallback carries
  // schema_version.
  for (const char* text : {"", "[1,2]", "not json", "42"}) {
    EXPECT_EQ(summarize_engine_result(text, 7, 0), fallback) << text;
  }
  // With a repeated key the later value, 2, is kept; white space around the object is accepted.
  EXPECT_EQ(summarize_engine_result(R"( {"a":1,"a":2} )", 1, 0),
            R"({"a":2,"layer_count":0,"size_bytes":1,"success":true,"tile_count":0})");
}

// A KML from a one-layer shapefile holds one file and no tile content: its
// layers are the engine's count, not the tile count.
TEST(SummarizeEngineResult, KeepsTheEnginesOwnLayerCount) {
  // The engine's own layer_count wins over the tile count in both directions: 1 with no tiles, and
  // 0 with 4 tiles.
  EXPECT_EQ(summarize_engine_result(R"({"feature_count":1,"layer_count":1})", 300, 0),
            R"({"feature_count":1,"layer_count":1,"size_bytes":300,"success":true,"tile_count":0})");
  EXPECT_EQ(summarize_engine_result(R"({"layer_count":0})", 5, 4),
            R"({"layer_count":0,"size_bytes":5,"success":true,"tile_count":4})");
}

class PollProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_job_store((dir / "jobs.sqlite3").string(), "unused");
    ASSERT_TRUE(opened) << opened.error();
    store = *opened;
    auto g = store->db.lock();
    // The poll updates this row; its progress and message start at the values
    // InvalidUtf8InSmallFileIgnoresWholeFile expects to stay, 0 and empty.
    ASSERT_TRUE((**g).exec(
        "INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,created_at) "
        "VALUES ('job-1','in','','glb','{}','running',1)"));
    // Only the folder of this path matters: the poll looks for progress.ndjson beside it, and the
    // artifact itself is never written.
    staged = (dir / "attempt-1/artifact.glb").string();
  }

  void poll() {
    auto g = store->db.lock();
    poll_engine_progress(**g, "job-1", staged);
  }

  std::pair<double, std::string> stored() {
    auto record = load_job(*store, "job-1");
    return {(*record)->progress, (*record)->message};
  }

  // Each stored change adds one job_events row, so this count tells writes apart from skipped
  // polls.
  int64_t events() {
    auto g = store->db.lock();
    auto stmt = (**g).prepare("SELECT COUNT(*) FROM job_events WHERE job_id='job-1'");
    (void)stmt->step();
    return *stmt->int64(0);
  }

  void write_progress(const std::string& content) { write_file(dir / "attempt-1/progress.ndjson", content); }

  TempDir dir;
  std::shared_ptr<JobStore> store;
  std::string staged;
};

TEST_F(PollProgress, WritesOnlyOnChange) {
  poll();
  EXPECT_EQ(events(), 0) << "no progress file yet";
  write_progress("{\"percent\":12.5,\"message\":\"reading\"}\n");
  poll();
  poll();
  EXPECT_EQ(stored(), std::make_pair(12.5, std::string("reading")));
  EXPECT_EQ(events(), 1) << "the same values write once";
  // The newest line is read, not the highest value: 3 replaces 12.5.
  write_progress("{\"percent\":12.5,\"message\":\"reading\"}\n{\"percent\":3,\"message\":\"again\"}\n");
  poll();
  EXPECT_EQ(stored(), std::make_pair(3.0, std::string("again"))) << "progress may go down";
  EXPECT_EQ(events(), 2);
}

// A line of exactly `size` bytes including its line feed.
std::string padded_line(double percent, size_t size) {
  std::string head = "{\"percent\":" + std::to_string(static_cast<int>(percent)) + ",\"message\":\"";
  const std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(PollProgress, WindowOfLargeFiles) {
  // Exactly 65536 bytes: read whole, the first (only) line counts.
  write_progress(padded_line(40, 65536));
  poll();
  EXPECT_EQ(stored().first, 40);

  // 65537 bytes: the first byte is skipped and the rest of the first line dropped.
  write_progress(padded_line(99, 100) + padded_line(41, 65437));
  poll();
  EXPECT_EQ(stored().first, 41) << "the line after the cut one";

  // The cut first line is dropped even when its remainder would parse.
  const std::string first = "7{\"percent\":77}\n";
  // 16 + 11 + 65510 = 65537 bytes. Skipping the "7" leaves a line that would parse, and the last
  // line has no closing brace, so nothing counts and 41 stays.
  write_progress(first + "{\"percent\":" + std::string(65537 - first.size() - 11, '1'));
  poll();
  EXPECT_EQ(stored().first, 41);

  // The window's only line feed ends the cut line, so no whole line is left.
  write_progress(padded_line(42, 70000));
  poll();
  EXPECT_EQ(stored().first, 41) << "a window without a line feed is ignored";

  // An invalid byte in a large file's tail is replaced, not fatal.
  write_progress(padded_line(1, 70000) + "{\"percent\":43,\"message\":\"\xff\"}\n");
  poll();
  // The 0xff byte comes back as the three bytes of the UTF-8 replacement character.
  EXPECT_EQ(stored(), std::make_pair(43.0, std::string("\xef\xbf\xbd")));
}

TEST_F(PollProgress, InvalidUtf8InSmallFileIgnoresWholeFile) {
  // Unlike the large-file case, one invalid byte here discards even the valid lines around it.
  write_progress("{\"percent\":5,\"message\":\"a\"}\n\xff\n{\"percent\":6,\"message\":\"b\"}\n");
  poll();
  EXPECT_EQ(stored(), std::make_pair(0.0, std::string()));
  EXPECT_EQ(events(), 0);
}

// Runs `read` on its own thread; a read still blocked after the limit is
// released by opening the FIFO's writing end, and counts as a failure.
bool returns_without_blocking(const fs::path& fifo, const std::function<void()>& read) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
  // Opening the write end with O_NONBLOCK succeeds only while a reader has the FIFO open. That
  // releases a reader blocked in open, and the close then gives it end of file.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  done.wait();
  return false;
}

TEST_F(PollProgress, FifoInPlaceOfTheEngineFilesNeverStallsTheJobThread) {
  const fs::path progress = dir / "attempt-1/progress.ndjson";
  fs::create_directories(progress.parent_path());
  // A FIFO with no writer blocks a plain open for reading forever, so the poll must open it some
  // other way or skip it.
  ASSERT_EQ(::mkfifo(progress.c_str(), 0600), 0);
  EXPECT_TRUE(returns_without_blocking(progress, [&] { poll(); }));
  EXPECT_EQ(events(), 0);

  const fs::path result = dir / "attempt-1/result.json";
  ASSERT_EQ(::mkfifo(result.c_str(), 0600), 0);
  std::string text = "unset";
  EXPECT_TRUE(returns_without_blocking(result, [&] { text = read_engine_result_text(result); }));
  // A FIFO result file reads as empty text rather than stalling or being left "unset".
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace yelt
