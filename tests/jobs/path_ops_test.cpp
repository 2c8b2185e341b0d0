/*
 * Tests the path helpers for job outputs. absolute_path prefixes the working directory without
 * normalising. remove_existing_output deletes whatever sits at a path without following links out
 * of it, and treats a path that is already missing as done. path_is_within and PathsWithin compare
 * paths whole component by component.
 */
#include "jobs/path_ops.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace yelt {
namespace {
namespace fs = std::filesystem;

TEST(PathOps, AbsolutePathJoinsRelativePathsWithoutNormalising) {
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(absolute_path("out/city.glb"), cwd + "/out/city.glb");
  EXPECT_EQ(absolute_path("../x/./y"), cwd + "/../x/./y");
  EXPECT_EQ(absolute_path("/abs/../city.glb"), "/abs/../city.glb");
  // Bytes that are not valid UTF-8 come back as U+FFFD.
  EXPECT_EQ(absolute_path("bad\xff"), cwd + "/bad\xEF\xBF\xBD");
}

TEST(PathOps, RemoveExistingOutputTakesAnyKindAndNeverFollowsLinks) {
  testing::TempDir dir;
  testing::TempDir outside;
  testing::write_file(outside / "keep.txt", "k");

  EXPECT_TRUE(remove_existing_output(dir / "missing").ok());
  // A path under a missing folder counts as already removed.
  EXPECT_TRUE(remove_existing_output(dir / "missing/below").ok());

  testing::write_file(dir / "file.glb", "x");
  EXPECT_TRUE(remove_existing_output(dir / "file.glb").ok());
  EXPECT_FALSE(fs::exists(dir / "file.glb"));

  // A dangling link is removed as a link, even though its target does not exist.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(remove_existing_output(dir / "dangling").ok());
  EXPECT_FALSE(fs::is_symlink(dir / "dangling"));

  // Only the link goes; the folder it points to keeps its contents.
  fs::create_directory_symlink(outside.path(), dir / "link-to-outside");
  EXPECT_TRUE(remove_existing_output(dir / "link-to-outside").ok());
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  testing::write_file(dir / "tree/a/b.txt", "x");
  // A link inside the tree is unlinked, not descended into.
  fs::create_directory_symlink(outside.path(), dir / "tree/a/link");
  EXPECT_TRUE(remove_existing_output(dir / "tree").ok());
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(PathOps, RemovalFailuresNameTheStep) {
  if (::geteuid() == 0) {
    // Root ignores folder permissions; a file below a non-folder gives the inspect error.
    testing::TempDir dir;
    testing::write_file(dir / "file", "x");
    EXPECT_TRUE(remove_existing_output(dir / "file/below").ok());  // not-a-folder counts as missing
    return;
  }
  testing::TempDir dir;
  testing::write_file(dir / "locked/inner/x.txt", "x");
  ::chmod((dir / "locked/inner").c_str(), 0500);
  auto r = remove_existing_output(dir / "locked");
  ::chmod((dir / "locked/inner").c_str(), 0700);
  ASSERT_FALSE(r.ok());
  // The error begins with the step and the top path that was asked for.
  EXPECT_EQ(r.error().rfind("remove existing directory " + (dir / "locked").string() + ": ", 0), 0u) << r.error();
}

// jobs2 is not inside jobs. "." and a trailing slash are ignored, a ".." past the root's end puts
// the path outside, and a relative path never lies within an absolute root.
TEST(PathOps, WithinComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  } cases[] = {
      {"/ws/jobs/job-1/1/out", "/ws/jobs", true},
      {"/ws/jobs", "/ws/jobs", true},
      {"/ws/jobs/", "/ws/jobs", true},
      {"/ws/jobs2/x", "/ws/jobs", false},
      {"/ws/jobs/../etc", "/ws/jobs", false},
      {"/ws/./jobs/x", "/ws/jobs", true},
      {"jobs/x", "/ws/jobs", false},
      {"jobs/x", "jobs", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_within(c.path, c.root), c.within) << c.path << " in " << c.root;

  // The look-up over many paths answers as the comparison with each would.
  for (const auto& c : cases) {
    // With one entry, any_within asks whether the added path lies under the root, and any_holding
    // asks whether the added root contains the path.
    PathsWithin one;
    one.add(c.path);
    EXPECT_EQ(one.any_within(c.root), c.within) << c.path << " in " << c.root;
    // And the other way round: does an added root hold the path?
    PathsWithin root;
    root.add(c.root);
    EXPECT_EQ(root.any_holding(c.path), c.within) << c.root << " holds " << c.path;
  }
  PathsWithin many;
  for (const char* p : {"/ws/jobs/job-1/1/out", "/ws/jobs/job-2/../job-9/1/out", "rel/a/b", "/ws/x/./y/"}) many.add(p);
  // One matching entry is enough. "/" holds the absolute entries, but "/ws/jobs/job-9" holds none,
  // because the entry with ".." is not resolved.
  const std::pair<const char*, bool> roots[] = {
      {"/ws/jobs/job-1/1", true}, {"/ws/jobs/job-1", true},      {"/", true},
      {"/ws/jobs/job-1/2", false}, {"/ws/jobs/job-2", false},    {"/ws/jobs/job-9", false},
      {"/ws/jobs/job-2/../job-9/1", true}, {"rel/a", true},      {"/rel/a", false},
      {"/ws/x/y", true},           {"/ws/jobs/job-1/1/out/more", false},
  };
  for (const auto& [root, within] : roots) EXPECT_EQ(many.any_within(root), within) << root;
}

}  // namespace
}  // namespace yelt
