// A data folder that another local user can change is not trusted, and no
// removal of the job store follows a link out of its workspace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "common/clock.h"
#include "common/operational_log.h"
#include "platform/app_data_dir.h"
#include "platform/data_folder_lock.h"
#include "platform/private_dir.h"
#include "support/job_fixture.h"
#include "support/other_user.h"
#include "support/scoped_env.h"

namespace yelt {
namespace {
namespace fs = std::filesystem;
using testing::insert_job;
using testing::kOtherGid;
using testing::kOtherUid;
using testing::open_raw;

constexpr int64_t kNow = 1800000000;

void add_expired_artifact(Database& db, const std::string& job_id, const fs::path& output) {
  insert_job(db, job_id, "ready");
  auto stmt = db.prepare(
      "INSERT INTO artifacts(artifact_id,job_id,attempt_id,kind,private_uri,size_bytes,sha256,previewable,"
      "retention_until,state,created_at) VALUES (?1,?2,1,'file',?3,1,'00',0,?4,'ready',1)");
  ASSERT_TRUE(stmt.ok());
  stmt->bind(1, "artifact-" + job_id).bind(2, job_id).bind(3, output.string()).bind(4, kNow - 100);
  ASSERT_TRUE(stmt->run().ok());
}

// Another user, given a folder it may change, plants a database of its own and
// a link from the workspace into the user's documents.
TEST(DataFolderTrust, AnotherUsersPlantedDatabaseAndLinkDeleteNothing) {
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir dir(fs::temp_directory_path());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const fs::path data = dir / "data";
  const fs::path victim = dir / "victim-docs" / "Important";
  testing::write_file(victim, "keep me");

  // The planted database: made here, readable by the other user.
  const fs::path forge = dir / "forge";
  {
    auto store = testing::open_store_at(forge / "jobs.sqlite3");
    ASSERT_TRUE(store);
    auto guard = lock_jobs_db(*store);
    add_expired_artifact(**guard, "job-planted", data / "jobs" / "x" / "Important");
  }
  ASSERT_EQ(::chmod(forge.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((forge / "jobs.sqlite3").c_str(), 0644), 0);

  fs::create_directory(data);
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  const int planted = testing::run_as_other_user([&] {
    std::error_code ec;
    fs::copy_file(forge / "jobs.sqlite3", data / "jobs.sqlite3", ec);
    if (ec) return 1;
    fs::create_directory(data / "jobs", ec);
    if (ec || ::chmod((data / "jobs").c_str(), 0777) != 0) return 2;
    fs::create_directory_symlink(victim.parent_path(), data / "jobs" / "x", ec);
    return ec ? 3 : 0;
  });
  ASSERT_EQ(planted, 0);

  FixedClockForTesting clock(kNow);
  auto store = open_job_store((data / "jobs.sqlite3").string(), "yelt-cli");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), "check data folder: " + data.string() + " can be changed by other users (mode 0777); run: chmod go-w '" +
                               data.string() + "'");
  EXPECT_TRUE(fs::exists(victim));
}

void set_old(const fs::path& folder) {
  const timespec old[2] = {{kNow - 30 * 86400, 0}, {kNow - 30 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << folder;
}

// The person's own work with 30-day-old folders in a "jobs" folder, and a
// folder for data files that another user can write in. The other user puts a
// link to the work there under the program's name.
TEST(DataFolderTrust, AnotherUsersLinkInASharedFolderIsRefusedAndDeletesNothing) {
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* name;
    mode_t share_mode;
    std::function<std::string(const fs::path& share)> refusal;
  } cases[] = {
      {"shared folder without the sticky bit", 0777,
       [](const fs::path& share) {
         return "check data folder: " + share.string() + " can be changed by other users (mode 0777), who could put "
                "another folder in place of " + (share / "com.yelt.converter").string() + "; run: chmod go-w '" +
                share.string() + "'";
       }},
      {"sticky shared folder", 01777,
       [](const fs::path& share) {
         return "check data folder: " + (share / "com.yelt.converter").string() +
                " is a link made by user nobody (uid 65534), not by you; remove it and start again";
       }},
  };
  for (const auto& c : cases) {
    testing::TempDir dir(fs::temp_directory_path());
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const fs::path work = dir / "work";
    const std::vector<fs::path> files = {work / "jobs/2023-survey/drawings/site.dwg",
                                         work / "jobs/2023-survey/photos/north.jpg", work / "jobs/bridge/model/deck.obj"};
    for (const auto& f : files) {
      testing::write_file(f, "the person's work");
      set_old(f.parent_path());
    }
    ASSERT_EQ(::chmod(work.c_str(), 0755), 0);
    const fs::path share = dir / "share";
    fs::create_directory(share);
    ASSERT_EQ(::chmod(share.c_str(), c.share_mode), 0);
    ASSERT_EQ(testing::run_as_other_user([&] {
      return ::symlink(work.c_str(), (share / "com.yelt.converter").c_str()) == 0 ? 0 : 1;
    }), 0) << c.name;

    testing::ScopedEnv xdg("XDG_DATA_HOME", share.string());
    auto data_dir = resolve_app_data_dir();
    ASSERT_TRUE(data_dir);
    FixedClockForTesting clock(kNow);
    auto lock = DataFolderLock::acquire(*data_dir);
    ASSERT_FALSE(lock.ok()) << c.name;
    EXPECT_EQ(lock.error(), c.refusal(share)) << c.name;
    auto store = open_job_store((fs::path(*data_dir) / "jobs.sqlite3").string(), "yelt-cli");
    ASSERT_FALSE(store.ok()) << c.name;
    EXPECT_EQ(store.error(), c.refusal(share)) << c.name;
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << c.name << ": " << f;
    EXPECT_FALSE(fs::exists(work / "jobs.sqlite3")) << c.name;
    EXPECT_EQ(testing::mode_of(work), 0755u) << c.name;
  }
}

// A link of the person's own, in a folder only they can change, is their
// choice of place: it is used, and the folder it leads to is left as it is.
TEST(DataFolderTrust, ThePersonsOwnLinkIsFollowed) {
  testing::TempDir dir;
  const fs::path elsewhere = dir / "big-disk" / "yelt";
  fs::create_directories(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  fs::create_directory(dir / "share");
  fs::create_directory_symlink(elsewhere, dir / "share" / "com.yelt.converter");
  auto store = testing::open_store_at(dir / "share" / "com.yelt.converter" / "jobs.sqlite3");
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::exists(elsewhere / "jobs.sqlite3"));
  EXPECT_EQ(testing::mode_of(elsewhere), 0755u);
}

TEST(DataFolderTrust, FoldersOthersCanChangeAreRefusedWithWhatToDo) {
  const bool other_user = testing::can_act_as_other_user();
  struct Case {
    const char* name;
    bool needs_other_user;
    std::function<void(const fs::path& data)> spoil;
    std::function<std::string(const fs::path& data)> refusal;
  } cases[] = {
      {"data folder open to all", false, [](const fs::path& d) { ::chmod(d.c_str(), 0777); },
       [](const fs::path& d) {
         return "check data folder: " + d.string() + " can be changed by other users (mode 0777); run: chmod go-w '" +
                d.string() + "'";
       }},
      {"data folder open to its group", false, [](const fs::path& d) { ::chmod(d.c_str(), 0770); },
       [](const fs::path& d) {
         return "check data folder: " + d.string() + " can be changed by other users (mode 0770); run: chmod go-w '" +
                d.string() + "'";
       }},
      {"data folder of another user", true, [](const fs::path& d) { (void)::chown(d.c_str(), kOtherUid, kOtherGid); },
       [](const fs::path& d) {
         return "check data folder: " + d.string() + " belongs to user nobody (uid 65534), not to you; move it away "
                "and start again";
       }},
      {"folder above it open to its group", false, [](const fs::path& d) { ::chmod(d.parent_path().c_str(), 0775); },
       [](const fs::path& d) {
         const std::string above = d.parent_path().string();
         return "check data folder: " + above + " can be changed by other users (mode 0775), who could put another "
                "folder in place of " + d.string() + "; run: chmod go-w '" + above + "'";
       }},
      {"folder above it of another user", true,
       [](const fs::path& d) { (void)::chown(d.parent_path().c_str(), kOtherUid, kOtherGid); },
       [](const fs::path& d) {
         return "check data folder: " + d.parent_path().string() + " belongs to user nobody (uid 65534), who could "
                "put another folder in place of " + d.string() + "; choose a data folder in a folder of your own";
       }},
      {"workspace open to all", false,
       [](const fs::path& d) {
         fs::create_directory(d / "jobs");
         ::chmod((d / "jobs").c_str(), 0777);
       },
       [](const fs::path& d) {
         const std::string ws = (d / "jobs").string();
         return "create job workspace: " + ws + " can be changed by other users (mode 0777); run: chmod go-w '" + ws +
                "'";
       }},
      {"workspace of another user", true,
       [](const fs::path& d) {
         fs::create_directory(d / "jobs");
         (void)::chown((d / "jobs").c_str(), kOtherUid, kOtherGid);
       },
       [](const fs::path& d) {
         return "create job workspace: " + (d / "jobs").string() +
                " belongs to user nobody (uid 65534), not to you; move it away and start again";
       }},
      {"workspace that is a link", false,
       [](const fs::path& d) {
         fs::create_directory(d / "elsewhere");
         fs::create_directory_symlink(d / "elsewhere", d / "jobs");
       },
       [](const fs::path& d) {
         return "create job workspace: " + (d / "jobs").string() + " is a link; replace it with a folder of your own";
       }},
  };
  for (const auto& c : cases) {
    if (c.needs_other_user && !other_user) continue;
    testing::TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directory(data);
    ::chmod(data.c_str(), 0700);
    c.spoil(data);
    auto store = open_job_store((data / "jobs.sqlite3").string(), "yelt-cli");
    ASSERT_FALSE(store.ok()) << c.name;
    EXPECT_EQ(store.error(), c.refusal(data)) << c.name;
    EXPECT_EQ(store.error().find('\n'), std::string::npos) << c.name;
  }
  // Readable by others is fine: only changing it is theirs to not do.
  testing::TempDir dir;
  fs::create_directory(dir / "data");
  ::chmod((dir / "data").c_str(), 0755);
  EXPECT_TRUE(testing::open_store_at(dir / "data" / "jobs.sqlite3"));
}

// A data folder named with ".." is the folder its name reads as: the walk
// checks that way, and the store opens its files there by that normal path.
// Walked by name, the ".." after a link would lead to the folder above the
// link's target.
TEST(DataFolderTrust, ParentStepsInTheNameAreTakenAsWritten) {
  testing::TempDir dir;
  fs::create_directories(dir / "elsewhere" / "sub");
  fs::create_directory_symlink(dir / "elsewhere" / "sub", dir / "link");
  const fs::path named = dir / "link" / ".." / "data";
  {
    auto folder = open_data_folder(named.string(), named.string(), "data");
    ASSERT_TRUE(folder) << folder.error();
    struct stat held {};
    struct stat meant {};
    ASSERT_EQ(::fstat(folder->get(), &held), 0);
    ASSERT_EQ(::stat((dir / "data").c_str(), &meant), 0);
    EXPECT_TRUE(held.st_dev == meant.st_dev && held.st_ino == meant.st_ino);
  }
  auto store = testing::open_store_at(named / "jobs.sqlite3");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->database_path(), dir / "data" / "jobs.sqlite3");
  EXPECT_TRUE(fs::exists(dir / "data" / "jobs.sqlite3"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "data"));
}

// A ".." that a link of the person's own leads to is a step like any other:
// through another user's folder in a shared one it is refused, since every
// later open by name passes through that folder, which its owner can move
// and put a link in its place.
TEST(DataFolderTrust, AParentStepThroughAnotherUsersFolderIsRefused) {
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir dir(fs::temp_directory_path());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const fs::path share = dir / "share";
  fs::create_directory(share);
  ASSERT_EQ(::chmod(share.c_str(), 01777), 0);
  ASSERT_EQ(testing::run_as_other_user([&] { return ::mkdir((share / "theirs").c_str(), 0755) == 0 ? 0 : 1; }), 0);
  fs::create_directory(dir / "mine");
  fs::create_directory_symlink(share / "theirs" / ".." / "data", dir / "mine" / "data");
  auto store = open_job_store((dir / "mine" / "data" / "jobs.sqlite3").string(), "yelt-cli");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), "check data folder: " + (share / "theirs").string() +
                               " belongs to user nobody (uid 65534), who could put another folder in place of " +
                               share.string() + "; choose a data folder in a folder of your own");
  EXPECT_FALSE(fs::exists(share / "data"));
}

// The database opened is the file in the checked folder, not one a link
// there leads to.
TEST(DataFolderTrust, ADatabaseThatIsALinkIsNotOpened) {
  testing::TempDir dir;
  testing::TempDir elsewhere;
  ASSERT_TRUE(testing::open_store_at(elsewhere / "jobs.sqlite3"));
  fs::create_directory(dir / "data");
  fs::create_symlink(elsewhere / "jobs.sqlite3", dir / "data" / "jobs.sqlite3");
  auto store = open_job_store((dir / "data" / "jobs.sqlite3").string(), "yelt-cli");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(),
            "open jobs database: " + (dir / "data" / "jobs.sqlite3").string() + ": not the file in the checked data folder");
}

// A start refused for a folder changes nothing: the jobs the last run left
// running are still running when the user has put the folder right.
TEST(DataFolderTrust, ARefusedStartLeavesTheJobListAsItWas) {
  testing::TempDir dir;
  const fs::path db_path = dir / "data" / "jobs.sqlite3";
  ASSERT_TRUE(testing::open_store_at(db_path));
  {
    Database db = open_raw(db_path);
    insert_job(db, "job-1-1", "running");
  }
  ASSERT_EQ(::chmod((dir / "data" / "jobs").c_str(), 0777), 0);
  auto store = open_job_store(db_path.string(), "yelt-cli");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().rfind("create job workspace: ", 0), 0u) << store.error();
  Database db = open_raw(db_path);
  EXPECT_EQ(testing::text_of(db, "SELECT status FROM jobs WHERE job_id='job-1-1'"), "running");
}

// The user's own workspace holding a link (made by a tool, or swapped in): an
// expired artifact behind it is not removed through it.
TEST(DataFolderTrust, RetentionSweepNeverRemovesThroughALink) {
  testing::TempDir dir;
  const fs::path db_path = dir / "jobs.sqlite3";
  ASSERT_TRUE(testing::open_store_at(db_path));
  testing::TempDir outside;
  testing::write_file(outside / "Important" / "thesis.txt", "keep me");
  fs::create_directory(dir / "jobs" / "job-linked");
  fs::create_directory_symlink(outside.path(), dir / "jobs" / "job-linked" / "attempt-1");
  {
    Database db = open_raw(db_path);
    add_expired_artifact(db, "job-linked", dir / "jobs" / "job-linked" / "attempt-1" / "Important");
  }
  CapturedLogForTesting log;
  FixedClockForTesting clock(kNow);
  ASSERT_TRUE(testing::open_store_at(db_path));
  EXPECT_TRUE(fs::exists(outside / "Important" / "thesis.txt"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("DIRUVazavodur cannot remove expired artifact: ", 0), 0u) << log.lines()[0];
}

}  // namespace
}  // namespace yelt
