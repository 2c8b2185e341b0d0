// What the program keeps in its data folder is the user's alone, whatever
// the umask, and what an earlier start left open to others is closed; a
// folder the user chose stays as they made it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/job_fixture.h"

namespace yelt {
namespace {
namespace fs = std::filesystem;

using testing::mode_of;

class UmaskForTesting {
 public:
  explicit UmaskForTesting(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskForTesting() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Each expected mode by path, compared as octal text so a failure shows both.
void expect_modes(const std::map<fs::path, mode_t>& expected) {
  for (const auto& [path, mode] : expected) {
    char want[8], got[8];
    std::snprintf(want, sizeof want, "%04o", static_cast<unsigned>(mode));
    std::snprintf(got, sizeof got, "%04o", static_cast<unsigned>(mode_of(path)));
    EXPECT_STREQ(got, want) << path;
  }
}

TEST(PrivateModes, AFirstStartMakesEverythingTheUsersAloneWhateverTheUmask) {
  UmaskForTesting umask(0);
  testing::TempDir dir;
  const fs::path data = dir / "share" / "com.yelt.converter";
  auto store = testing::open_store_at(data / "jobs.sqlite3");
  ASSERT_TRUE(store);
  {
    // A write, so the journals exist.
    auto guard = lock_jobs_db(*store);
    testing::insert_job(**guard, "job-1-1", "ready");
  }
  expect_modes({{dir / "share", 0755},
                {data, 0700},
                {data / "jobs", 0700},
                {data / "jobs.sqlite3", 0600},
                {data / "jobs.sqlite3-wal", 0600},
                {data / "jobs.sqlite3-shm", 0600}});
}

TEST(PrivateModes, WhatAnEarlierStartLeftReadableIsClosedButTheUsersChoiceStays) {
  UmaskForTesting umask(022);
  testing::TempDir dir;
  struct Case {
    fs::path data;
    mode_t data_mode_after;
  } cases[] = {
      {dir / "share" / "com.yelt.converter", 0700},  // the program's own folder
      {dir / "my-jobs", 0755},                       // a folder the user named
  };
  for (const auto& c : cases) {
    fs::create_directories(c.data / "jobs");
    ::chmod(c.data.c_str(), 0755);
    ::chmod((c.data / "jobs").c_str(), 0755);
    {
      // As an earlier start left them: journals beside the database, all 0644.
      Database db = testing::open_raw(c.data / "jobs.sqlite3");
      testing::exec_ok(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
      for (const char* name : {"jobs.sqlite3", "jobs.sqlite3-wal", "jobs.sqlite3-shm"}) {
        ASSERT_EQ(::chmod((c.data / name).c_str(), 0644), 0) << name;
      }
      auto store = testing::open_store_at(c.data / "jobs.sqlite3");
      ASSERT_TRUE(store);
      expect_modes({{c.data, c.data_mode_after},
                    {c.data / "jobs", 0700},
                    {c.data / "jobs.sqlite3", 0600},
                    {c.data / "jobs.sqlite3-wal", 0600},
                    {c.data / "jobs.sqlite3-shm", 0600}});
    }
  }
}

}  // namespace
}  // namespace yelt
