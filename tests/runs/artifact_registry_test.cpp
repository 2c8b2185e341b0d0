/*
 * Tests for artifact hashing and registration. sha256_file hashes one file.
 * collect_artifact_members walks a folder into members with relative paths. artifact_digest folds
 * a member list into one digest. register_artifact writes an artifact row and one row per member
 * into the job store, tagged with the job's attempt count. The fixture builds the store through
 * open_job_store, then opens the same file as a plain Database to seed a running job and read rows
 * back. The cases cover retries, rollback, symbolic links, unreadable members and the mapping of
 * job/artifact rows to JSON.
 */
#include "jobs/artifacts/artifact_registry.h"
#include "jobs/store/job_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "common/clock.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace yelt {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// SHA-256 of the three bytes abc, as WorkedExample confirms through sha256_file; reused to build
// expected artifact digests below.
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ArtifactDigest, WorkedExample) {
  TempDir dir;
  write_file(dir / "abc.txt", "abc");
  auto file = sha256_file(dir / "abc.txt");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->sha256, kAbcDigest);
  EXPECT_EQ(file->size_bytes, 3u);
  // artifact_digest works on the member list (path, file digest, size), not on raw bytes, so even
  // one member gives a value unlike the file's own digest.
  EXPECT_EQ(artifact_digest({ArtifactMember{"abc.txt", file->sha256, 3}}),
            "1217dec9333a69951e06fe164f62fbba100aa184f11cfe7c272a268e2730ae6a");
}

TEST(ArtifactDigest, FileLargerThanOneBlockAndErrors) {
  TempDir dir;
  // 2.5 blocks of one repeated byte: the digest must cover every block.
  write_file(dir / "big", std::string(1048576 * 5 / 2, 'a'));
  auto big = sha256_file(dir / "big");
  ASSERT_TRUE(big);
  // 1048576 * 5 / 2 = 2621440 bytes: two full 1 MiB blocks plus half of a third.
  EXPECT_EQ(big->size_bytes, 2621440u);
  // The value is checked against sha256sum over the same file.
  const std::string cmd = "sha256sum " + (dir / "big").string() + " > " + (dir / "sum").string();
  // std::system returns 0 only if the shell command succeeded; sha256sum's output line starts with
  // the 64 hex characters compared next.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(testing::read_file(dir / "sum").substr(0, 64), big->sha256);

  auto missing = sha256_file(dir / "nope");
  ASSERT_FALSE(missing);
  // rfind(prefix, 0) == 0 checks that the error starts with the prefix naming the path; the system
  // reason after the colon is not pinned.
  EXPECT_EQ(missing.error().rfind("open artifact member " + (dir / "nope").string() + ": ", 0), 0u);
}

TEST(CollectMembers, SortedByteOrderWithSlashes) {
  TempDir dir;
  write_file(dir / "out/b/x.bin", "x");
  write_file(dir / "out/a.bin", "a");
  write_file(dir / "out/a.bin.txt", "t");
  // An empty folder adds no member, so only the three files are counted.
  fs::create_directories(dir / "out/empty");
  std::vector<ArtifactMember> members;
  // Root and walked folder are the same, so paths are relative to the artifact folder itself; the
  // walk order is not relied on, hence the sort.
  ASSERT_TRUE(collect_artifact_members(dir / "out", dir / "out", members));
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].relative_path, "a.bin");
  // Byte order puts a.bin before a.bin.txt, and both before anything under b/.
  EXPECT_EQ(members[1].relative_path, "a.bin.txt");
  EXPECT_EQ(members[2].relative_path, "b/x.bin");

  // The link points at an existing file yet is refused, and the error names the link's own path
  // rather than its target.
  fs::create_symlink("a.bin", dir / "out/link");
  members.clear();
  auto linked = collect_artifact_members(dir / "out", dir / "out", members);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "artifact must not contain symbolic links: " + (dir / "out/link").string());
}

class RegisterArtifact : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store's own schema, so the test never drifts from it.
    ASSERT_TRUE(open_job_store((dir / "jobs.sqlite3").string(), "yelt-cli"));
    // A second connection to the same file, used only to seed rows and inspect results.
    auto opened = Database::open((dir / "jobs.sqlite3").string());
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    // attempts=1 is the value the registered artifact takes as its attempt_id; the retry test
    // raises it first.
    ASSERT_TRUE(db.exec(
        "INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,attempts,created_at) "
        "VALUES('job-1','in','','3dtiles','{}','running',1,1);"));
  }

  // Rows come back in insertion order, showing the order in which register_artifact wrote members.
  std::vector<std::string> member_paths() {
    auto stmt = db.prepare("SELECT relative_path FROM artifact_members ORDER BY rowid");
    std::vector<std::string> out;
    while (*stmt->step()) out.push_back(*stmt->text(0));
    return out;
  }

  // Returns the first column of the first row of a single-value query.
  int64_t scalar(const char* sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt && *stmt->step()) << sql;
    return *stmt->int64(0);
  }

  TempDir dir;
  Database db;
};

TEST_F(RegisterArtifact, SingleFileKeepsFormatTextAndIgnoresSideFiles) {
  // Pins the clock: created_at is 1700000000 and retention_until is that plus 604800 seconds,
  // seven days.
  FixedClockForTesting clock(int64_t{1700000000});
  write_file(dir / "a1/artifact.GLB", "abc");
  // A side file next to a single-file artifact must not become a member.
  write_file(dir / "a1/artifact.shx", "side");
  // 99 is stored as the artifact size even though the file holds 3 bytes; true here is read back
  // as previewable 1.
  auto id = register_artifact(db, "job-1", "GLB", (dir / "a1/artifact.GLB").string(), 99, true);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "artifact-job-1");
  auto row = db.prepare(
      "SELECT kind,private_uri,size_bytes,sha256,previewable,retention_until,state,created_at,attempt_id FROM artifacts");
  ASSERT_TRUE(*row->step());
  // kind keeps the caller's text and casing for a single file.
  EXPECT_EQ(*row->text(0), "GLB");
  EXPECT_EQ(*row->text(1), (dir / "a1/artifact.GLB").string());
  EXPECT_EQ(*row->int64(2), 99) << "the caller's total";
  // For a single file the member path is its file name alone.
  EXPECT_EQ(*row->text(3), artifact_digest({ArtifactMember{"artifact.GLB", kAbcDigest, 3}}));
  EXPECT_EQ(*row->int64(4), 1);
  EXPECT_EQ(*row->int64(5), 1700000000 + 604800);
  EXPECT_EQ(*row->text(6), "ready");
  EXPECT_EQ(*row->int64(7), 1700000000);
  EXPECT_EQ(*row->int64(8), 1);
  EXPECT_EQ(member_paths(), std::vector<std::string>{"artifact.GLB"});
}

TEST_F(RegisterArtifact, RetryReplacesRowAndMembers) {
  write_file(dir / "a1/artifact/tileset.json", "{}");
  write_file(dir / "a1/artifact/old.b3dm", "old");
  ASSERT_TRUE(register_artifact(db, "job-1", "3dtiles", (dir / "a1/artifact").string(), 5, true));
  // Simulates a second attempt; registration takes attempt_id from the job row.
  ASSERT_TRUE(db.exec("UPDATE jobs SET attempts=2"));
  write_file(dir / "a2/artifact/tileset.json", "{}");
  write_file(dir / "a2/artifact/sub/new.b3dm", "new");
  ASSERT_TRUE(register_artifact(db, "job-1", "3dtiles", (dir / "a2/artifact").string(), 5, true));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM artifacts"), 1);
  EXPECT_EQ(scalar("SELECT attempt_id FROM artifacts"), 2);
  // Only the second attempt's files remain, a nested file keeps its subfolder, and sub/new.b3dm
  // sorts before tileset.json.
  EXPECT_EQ(member_paths(), (std::vector<std::string>{"sub/new.b3dm", "tileset.json"}));
  auto kind = db.prepare("SELECT kind FROM artifacts");
  ASSERT_TRUE(*kind->step());
  // A folder artifact is stored with kind directory, though the caller passed 3dtiles.
  EXPECT_EQ(*kind->text(0), "directory");
}

TEST_F(RegisterArtifact, FailureLeavesNoPartialArtifact) {
  write_file(dir / "a1/artifact/tileset.json", "{}");
  write_file(dir / "a1/artifact/t.b3dm", "t");
  // In byte order t.b3dm precedes tileset.json, so the trigger aborts the second member insert,
  // after the artifact row and one member were written.
  ASSERT_TRUE(db.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON artifact_members WHEN NEW.relative_path='tileset.json' "
      "BEGIN SELECT RAISE(ABORT, 'member refused'); END;"));
  auto id = register_artifact(db, "job-1", "3dtiles", (dir / "a1/artifact").string(), 3, true);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().rfind("register artifact member: ", 0), 0u) << id.error();
  EXPECT_NE(id.error().find("member refused"), std::string::npos) << id.error();
  // Both counts at zero show the artifact row and members are undone together.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM artifacts"), 0) << "the artifact row went back with its members";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM artifact_members"), 0);
}

TEST_F(RegisterArtifact, ManyMembersEachWithItsOwnDigest) {
  // Enough files of distinct sizes and contents that members hashed side by
  // side would show any mix-up of digests, sizes or paths.
  std::vector<ArtifactMember> expected;
  // 97 files over folders d0 to d6; sizes i*1031+1 run from 1 to 98977 bytes, with letters cycling
  // a to z.
  for (int i = 0; i < 97; ++i) {
    const std::string rel = "d" + std::to_string(i % 7) + "/t" + std::to_string(i) + ".b3dm";
    const std::string body(static_cast<size_t>(i) * 1031 + 1, static_cast<char>('a' + i % 26));
    write_file(dir / "a1/artifact" / rel, body);
    auto digest = sha256_file(dir / "a1/artifact" / rel);
    ASSERT_TRUE(digest);
    expected.push_back(ArtifactMember{rel, digest->sha256, digest->size_bytes});
  }
  // Sorted by path, matching the order in which members are expected to be inserted.
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  ASSERT_TRUE(register_artifact(db, "job-1", "3dtiles", (dir / "a1/artifact").string(), 1, true));

  auto rows = db.prepare("SELECT relative_path,size_bytes,sha256,role FROM artifact_members ORDER BY rowid");
  for (const auto& m : expected) {
    ASSERT_TRUE(*rows->step());
    EXPECT_EQ(*rows->text(0), m.relative_path);
    EXPECT_EQ(*rows->int64(1), static_cast<int64_t>(m.size_bytes)) << m.relative_path;
    EXPECT_EQ(*rows->text(2), m.sha256) << m.relative_path;
    // Members of a folder artifact get role content.
    EXPECT_EQ(*rows->text(3), "content");
  }
  // No rows beyond the 97 expected.
  EXPECT_FALSE(*rows->step());
  auto artifact = db.prepare("SELECT sha256 FROM artifacts");
  ASSERT_TRUE(*artifact->step());
  EXPECT_EQ(*artifact->text(0), artifact_digest(expected));

  // A link met late in the walk still ends the registration with its text.
  fs::create_symlink("t0.b3dm", dir / "a1/artifact/d6/zz-link");
  auto linked = register_artifact(db, "job-1", "3dtiles", (dir / "a1/artifact").string(), 1, true);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "artifact must not contain symbolic links: " + (dir / "a1/artifact/d6/zz-link").string());
}

TEST_F(RegisterArtifact, MissingJobAndEmptyFolder) {
  write_file(dir / "x.glb", "x");
  // An unknown job id fails while reading its attempt number.
  auto id = register_artifact(db, "job-missing", "glb", (dir / "x.glb").string(), 1, false);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().rfind("read job attempt: ", 0), 0u) << id.error();

  // A folder holding only an empty subfolder has no files, so registration is refused with this
  // exact text.
  fs::create_directories(dir / "empty/sub");
  id = register_artifact(db, "job-1", "3dtiles", (dir / "empty").string(), 0, false);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "artifact contains no files");
}

// A member the registering user cannot read, hashed by one of the digest's
// helper threads among many others, fails the registration with its name; the
// artifact is not registered without it.
TEST(RegisterArtifactMembers, AMemberThatCannotBeReadFailsTheRegistration) {
  // Acting as another user needs root; otherwise the test is skipped.
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir(fs::temp_directory_path());
  // 0711 lets the other user pass through the temporary folder to home without listing it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const fs::path home = dir / "home";  // the other user's own data folder
  const fs::path artifact = home / "jobs/job-1/1/artifact";
  for (int i = 0; i < 40; ++i) write_file(artifact / ("d" + std::to_string(i % 4)) / ("t" + std::to_string(i) + ".b3dm"), "t");
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    // lchown changes each entry itself, so everything under home belongs to the other user.
    ASSERT_EQ(::lchown(e.path().c_str(), testing::kOtherUid, testing::kOtherGid), 0) << e.path();
  }
  ASSERT_EQ(::lchown(home.c_str(), testing::kOtherUid, testing::kOtherGid), 0);
  // t29 lands in d1 (29 % 4 = 1); owned by root with mode 0600, it is the one file the other user
  // cannot open.
  const fs::path unreadable = artifact / "d1/t29.b3dm";
  ASSERT_EQ(::lchown(unreadable.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(unreadable.c_str(), 0600), 0);

  // Results from the process running as the other user come back only through its exit code and
  // outcome.txt.
  const int code = testing::run_as_other_user([&] {
    auto store = open_job_store((home / "jobs.sqlite3").string(), "yelt-cli");
    if (!store) {
      write_file(home / "outcome.txt", "no store: " + store.error());
      return 2;
    }
    auto db = Database::open((home / "jobs.sqlite3").string());
    if (!db || !db->exec("INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,attempts,created_at) "
                         "VALUES('job-1','in','','3dtiles','{}','running',1,1)")) {
      return 3;
    }
    auto id = register_artifact(*db, "job-1", "3dtiles", artifact.string(), 40, true);
    write_file(home / "outcome.txt", id ? "registered " + *id : id.error());
    auto rows = db->prepare("SELECT (SELECT count(*) FROM artifacts) + (SELECT count(*) FROM artifact_members)");
    // 0 only when no artifact or member row remains after the failure.
    return rows && *rows->step() && *rows->int64(0) == 0 ? 0 : 4;
  });
  EXPECT_EQ(testing::read_file(home / "outcome.txt"),
            "open artifact member " + unreadable.string() + ": Permission denied");
  EXPECT_EQ(code, 0) << "2: no store, 3: no job row, 4: rows registered";
}

TEST(JobArtifactRow, MapsColumnsAndNulls) {
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db);
  // Two rows: a job with a ready artifact, then a failed job whose artifact columns are all NULL.
  auto stmt = db->prepare(
      "SELECT 'job-1','ready','glb','/in','/out','artifact-job-1','glb',12,'abc',1,'ready' "
      "UNION ALL SELECT 'job-2','failed','3dtiles','/in','',NULL,NULL,NULL,NULL,NULL,NULL");
  ASSERT_TRUE(stmt);
  // Each call steps the statement once and maps that row.
  auto first = map_job_artifact_row(*stmt);
  ASSERT_TRUE(first) << first.error();
  // Keys come out in alphabetical order, and previewable 1 becomes true.
  EXPECT_EQ(to_json_text(*first),
            R"({"artifact_id":"artifact-job-1","artifact_state":"ready","input":"/in","job_id":"job-1","kind":"glb",)"
            R"("output":"/out","previewable":true,"sha256":"abc","size_bytes":12,"status":"ready","to":"glb"})");
  auto second = map_job_artifact_row(*stmt);
  ASSERT_TRUE(second);
  // NULL columns become JSON null, except previewable, which becomes false.
  EXPECT_EQ(to_json_text(*second),
            R"({"artifact_id":null,"artifact_state":null,"input":"/in","job_id":"job-2","kind":null,"output":"",)"
            R"("previewable":false,"sha256":null,"size_bytes":null,"status":"failed","to":"3dtiles"})");
  // A third call finds no row and reports kNoRowsError.
  auto none = map_job_artifact_row(*stmt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoRowsError);

  // '12' is text in the size column where an integer is read, so mapping fails.
  auto wrong = db->prepare("SELECT 'j','s','t','i','o',NULL,NULL,'12',NULL,NULL,NULL");
  EXPECT_FALSE(map_job_artifact_row(*wrong)) << "text where an integer is read";
}

}  // namespace
}  // namespace yelt
