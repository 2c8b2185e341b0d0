#include "jobs/exports/export_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/json_io.h"
#include "common/unique_fd.h"
#include "support/pinned_folder.h"
#include "support/temp_dir.h"

namespace yelt {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class ExportFiles : public ::testing::Test {
 protected:
  fs::path staged(const std::string& name) { return ws_ / "job-1" / "1" / name; }
  Status run(const fs::path& source, const fs::path& target, const std::string& format, bool overwrite = false) {
    return export_artifact_files(source.string(), target.string(), format, overwrite, {ws_});
  }
  static std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir root_;
  fs::path ws_ = root_ / "data/jobs";
  fs::path out_ = root_ / "out";
};

TEST_F(ExportFiles, GltfWithItsBufferIsRenamedAndRewritten) {
  write_file(staged("artifact.gltf"),
             R"({"asset":{"version":"2.0"},"buffers":[{"uri":"artifact.bin","byteLength":4},)"
             R"({"uri":"sub/artifact.bin"},{"uri":"data:application/octet-stream;base64,AAAA"},{"uri":"other.bin"}],"z":1})");
  write_file(staged("artifact.bin"), "BIN!");
  write_file(staged("sub/artifact.bin"), "other copy");
  write_file(staged("other.bin"), "other");
  write_file(staged("texture.png"), "png");
  ASSERT_TRUE(run(staged("artifact.gltf"), out_ / "model.gltf", "GLTF").ok());
  EXPECT_EQ(listing(out_), (std::vector<std::string>{"model.bin", "model.gltf"}));
  EXPECT_EQ(read_file(out_ / "model.bin"), "BIN!");
  EXPECT_EQ(read_file(out_ / "model.gltf"),
            "{\n  \"asset\": {\n    \"version\": \"2.0\"\n  },\n  \"buffers\": [\n    {\n      \"byteLength\": 4,\n"
            "      \"uri\": \"model.bin\"\n    },\n    {\n      \"uri\": \"model.bin\"\n    },\n    {\n"
            "      \"uri\": \"data:application/octet-stream;base64,AAAA\"\n    },\n    {\n      \"uri\": \"other.bin\"\n"
            "    }\n  ],\n  \"z\": 1\n}");

  // Same names: the copy is byte for byte the staged file.
  ASSERT_TRUE(run(staged("artifact.gltf"), out_ / "same/artifact.gltf", "gltf").ok());
  EXPECT_EQ(read_file(out_ / "same/artifact.gltf"), read_file(staged("artifact.gltf")));

  // Without an extension the buffer gets one.
  ASSERT_TRUE(run(staged("artifact.gltf"), out_ / "bare/model", "gltf").ok());
  EXPECT_EQ(listing(out_ / "bare"), (std::vector<std::string>{"model", "model.bin"}));
}

// The rewrite reads the copied document again: by then it may not be the
// one the output check read, so it holds its own limits.
TEST_F(ExportFiles, GltfRewriteLeavesADocumentItCannotReadAsCopied) {
  const std::string buffers = R"({"asset":{"version":"2.0"},"buffers":[{"uri":"artifact.bin"}],"extras":)";
  std::string deep;
  for (int i = 0; i < 1'000'000; ++i) deep += "[";
  deep.append(1'000'000, ']');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"deep", buffers + deep + "}"},
      {"byte-order mark", "\xEF\xBB\xBF" + buffers + "1}"},
      {"repeated key", buffers + R"(1,"extras":2})"},
  };
  write_file(staged("artifact.bin"), "BIN!");
  for (const auto& c : cases) {
    write_file(staged("artifact.gltf"), buffers + "1}");
    const fs::path target = out_ / c.name / "model.gltf";
    ASSERT_TRUE(run(staged("artifact.gltf"), target, "gltf").ok()) << c.name;
    // Swapped after the check, as another process could.
    write_file(target, c.text);
    const UniqueFd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rewrite_gltf_document(folder.get(), "model.gltf", target, staged("artifact.gltf")).ok()) << c.name;
    EXPECT_EQ(read_file(target), c.text) << c.name;
    // Staged that way, the output is not ready for export at all.
    write_file(staged("artifact.gltf"), c.text);
    EXPECT_FALSE(run(staged("artifact.gltf"), out_ / c.name / "again.gltf", "gltf").ok()) << c.name;
  }
}

TEST_F(ExportFiles, ConflictsCountEveryPossibleMemberAndLeaveEverythingAsItWas) {
  write_file(staged("roads.shp"), "shp");
  write_file(staged("roads.shx"), "shx");
  write_file(staged("roads.dbf"), "dbf");
  write_file(out_ / "roads.qpj", "old qpj");
  auto conflict = run(staged("roads.shp"), out_ / "roads.SHP", "shp");
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error(), "OUTPUT_CONFLICT: 输出已存在: " + (out_ / "roads.qpj").string());
  EXPECT_EQ(export_error_code(conflict.error()), "OUTPUT_CONFLICT");
  EXPECT_EQ(listing(out_), (std::vector<std::string>{"roads.qpj"}));

  ASSERT_TRUE(run(staged("roads.shp"), out_ / "roads.SHP", "shp", /*overwrite=*/true).ok());
  EXPECT_EQ(listing(out_), (std::vector<std::string>{"roads.dbf", "roads.shp", "roads.shx"}));
}

TEST_F(ExportFiles, ShapefileMembersStagedWithUpperCaseExtensionsAreExported) {
  // A job whose requested output was roads.SHP stages artifact.SHP; the engine
  // may write its side files in the same letter case.
  write_file(staged("artifact.SHP"), "shp");
  write_file(staged("artifact.SHX"), "shx");
  write_file(staged("artifact.Dbf"), "dbf");
  write_file(staged("artifact.prj"), "prj");
  write_file(staged("other.SHX"), "not a member");
  auto exported = run(staged("artifact.SHP"), out_ / "roads.shp", "shp");
  ASSERT_TRUE(exported.ok()) << exported.error();
  EXPECT_EQ(listing(out_), (std::vector<std::string>{"roads.dbf", "roads.prj", "roads.shp", "roads.shx"}));
  EXPECT_EQ(read_file(out_ / "roads.shp"), "shp");
  EXPECT_EQ(read_file(out_ / "roads.shx"), "shx");
  EXPECT_EQ(read_file(out_ / "roads.dbf"), "dbf");
}

// The export takes the same members the validity test counts: regular files
// only, so a folder or a dangling link that merely carries a member's name is
// no member and stops nothing.
TEST_F(ExportFiles, OnlyRegularFilesAreShapefileMembers) {
  write_file(staged("artifact.shp"), "shp");
  write_file(staged("artifact.shx"), "shx");
  write_file(staged("artifact.dbf"), "dbf");
  fs::create_directories(staged("artifact.prj"));
  fs::create_symlink("missing.cpg", staged("artifact.cpg"));
  auto exported = run(staged("artifact.shp"), out_ / "roads.shp", "shp");
  ASSERT_TRUE(exported.ok()) << exported.error();
  EXPECT_EQ(listing(out_), (std::vector<std::string>{"roads.dbf", "roads.shp", "roads.shx"}));
}

TEST_F(ExportFiles, OverwriteReplacesAWholeTreeButAFailedCopyKeepsTheOldTarget) {
  write_file(staged("tiles/tileset.json"), "{}");
  write_file(staged("tiles/t/0.b3dm"), "b3dm");
  write_file(out_ / "city/old-only.txt", "old");
  ASSERT_TRUE(run(staged("tiles"), out_ / "city", "3dtiles", true).ok());
  EXPECT_EQ(listing(out_), (std::vector<std::string>{"city", "city/t", "city/t/0.b3dm", "city/tileset.json"}));

  // A link inside the staged tree makes the copy fail: the previous export stays whole.
  fs::create_symlink("/etc/passwd", staged("tiles/t/evil.b3dm"));
  auto refused = run(staged("tiles"), out_ / "city", "3dtiles", true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "refusing to publish symbolic link: " + staged("tiles/t/evil.b3dm").string());
  EXPECT_EQ(export_error_code(refused.error()), "EXPORT_FAILED") << "free text is never stored as a code";
  EXPECT_EQ(listing(out_), (std::vector<std::string>{"city", "city/t", "city/t/0.b3dm", "city/tileset.json"}));
}

// A folder named with a trailing separator is the folder itself: an overwrite
// replaces it instead of losing it together with the staged copy.
TEST_F(ExportFiles, TrailingSeparatorsNameTheTargetItself) {
  write_file(staged("tiles/tileset.json"), "{}");
  write_file(staged("tiles/t/0.b3dm"), "b3dm");
  for (const std::string suffix : {"/", "//", "/.", "/./"}) {
    SCOPED_TRACE(suffix);
    fs::remove_all(out_);
    write_file(out_ / "city/old-only.txt", "old");
    auto replaced = run(staged("tiles"), (out_ / "city").string() + suffix, "3dtiles", /*overwrite=*/true);
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_EQ(listing(out_), (std::vector<std::string>{"city", "city/t", "city/t/0.b3dm", "city/tileset.json"}));

    auto conflict = run(staged("tiles"), (out_ / "city").string() + suffix, "3dtiles");
    ASSERT_FALSE(conflict.ok());
    EXPECT_EQ(export_error_code(conflict.error()), "OUTPUT_CONFLICT");
  }
  // A glTF document named so keeps its buffer beside it, not inside it.
  write_file(staged("artifact.gltf"), R"({"asset":{"version":"2.0"},"buffers":[{"uri":"artifact.bin"}]})");
  write_file(staged("artifact.bin"), "BIN!");
  fs::remove_all(out_);
  ASSERT_TRUE(run(staged("artifact.gltf"), (out_ / "model.gltf").string() + "/", "gltf").ok());
  EXPECT_EQ(listing(out_), (std::vector<std::string>{"model.bin", "model.gltf"}));

  // Names that stand for no entry of their own are refused before anything is touched.
  for (const fs::path& target : {out_ / "city/..", out_ / "..", fs::path("/")}) {
    auto refused = run(staged("tiles"), target, "3dtiles", /*overwrite=*/true);
    ASSERT_FALSE(refused.ok()) << target;
    EXPECT_EQ(export_error_code(refused.error()), "OUTPUT_PERMISSION_DENIED") << refused.error();
  }
  EXPECT_EQ(listing(out_), (std::vector<std::string>{"model.bin", "model.gltf"}));
}

// A glTF document whose name ends in ".bin" would be its own buffer file.
TEST_F(ExportFiles, GltfDocumentAndBufferNeverShareATarget) {
  write_file(staged("artifact.gltf"), R"({"asset":{"version":"2.0"},"buffers":[{"uri":"artifact.bin"}]})");
  write_file(staged("artifact.bin"), "BIN!");
  for (const bool overwrite : {false, true}) {
    for (const std::string name : {"model.bin", "model.BIN"}) {
      SCOPED_TRACE(name + (overwrite ? " overwrite" : ""));
      fs::remove_all(out_);
      fs::create_directories(out_);
      auto fresh = run(staged("artifact.gltf"), out_ / name, "gltf", overwrite);
      ASSERT_FALSE(fresh.ok());
      EXPECT_EQ(export_error_code(fresh.error()), "OUTPUT_PERMISSION_DENIED") << fresh.error();
      EXPECT_TRUE(listing(out_).empty()) << "nothing is written";

      write_file(out_ / name, "old");
      auto onto_old = run(staged("artifact.gltf"), out_ / name, "gltf", overwrite);
      ASSERT_FALSE(onto_old.ok());
      EXPECT_EQ(export_error_code(onto_old.error()), "OUTPUT_PERMISSION_DENIED") << onto_old.error();
      EXPECT_EQ(listing(out_), std::vector<std::string>{name});
      EXPECT_EQ(read_file(out_ / name), "old");
    }
  }
}

// The old members go only once every new member is in place: a member that
// cannot be put in place (here its name is one byte too long for the file
// system) leaves the previous export exactly as it was.
TEST_F(ExportFiles, AFailedMemberKeepsEveryOldTarget) {
  write_file(staged("artifact.gltf"), R"({"asset":{"version":"2.0"},"buffers":[{"uri":"artifact.bin"}]})");
  write_file(staged("artifact.bin"), "BIN!");
  const std::string name(252, 'm');  // fits; "<name>.bin" is 256 bytes and does not
  write_file(out_ / name, "old document");
  auto failed = run(staged("artifact.gltf"), out_ / name, "gltf", /*overwrite=*/true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(listing(out_), std::vector<std::string>{name}) << "no member or temporary is left";
  EXPECT_EQ(read_file(out_ / name), "old document");
}

// A target that appears after the conflict check is somebody else's: no
// member replaces it, and the old targets come back whole.
TEST_F(ExportFiles, MembersNeverReplaceATargetThatAppearedAfterTheCheck) {
  write_file(out_ / "roads.shp", "old shp");  // there at the check: to be replaced
  const UniqueFd folder(::open(out_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto id = [&](const std::string& name) { return entry_id_at(folder.get(), name); };
  const auto stage = [&] {
    write_file(out_ / ".yelt-export-shp", "new shp");
    write_file(out_ / ".yelt-export-shx", "new shx");
    write_file(out_ / ".yelt-export-dbf/inner", "new dbf");
    ExportJournalEntry entry;
    entry.members = {{".yelt-export-shp", "roads.shp", id(".yelt-export-shp")},
                     {".yelt-export-shx", "roads.shx", id(".yelt-export-shx")},
                     {".yelt-export-dbf", "roads.dbf", id(".yelt-export-dbf")}};
    entry.replaced = {{"roads.shp", ".yelt-export-old", *id("roads.shp")}};
    entry.copied = true;
    return entry;
  };
  write_file(out_ / "roads.shx", "appeared");
  auto placed = put_members_in_place({folder.get(), out_}, stage());
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error(), "OUTPUT_CONFLICT: 输出已存在: " + (out_ / "roads.shx").string());
  EXPECT_EQ(listing(out_), (std::vector<std::string>{"roads.shp", "roads.shx"}));
  EXPECT_EQ(read_file(out_ / "roads.shx"), "appeared");
  EXPECT_EQ(read_file(out_ / "roads.shp"), "old shp");

  // Without the newcomer all land and the old target goes.
  fs::remove(out_ / "roads.shx");
  ASSERT_TRUE(put_members_in_place({folder.get(), out_}, stage()).ok());
  EXPECT_EQ(listing(out_), (std::vector<std::string>{"roads.dbf", "roads.dbf/inner", "roads.shp", "roads.shx"}));
  EXPECT_EQ(read_file(out_ / "roads.shp"), "new shp");
}

TEST_F(ExportFiles, TargetNamesUpToTheFileSystemLimitCanBeExported) {
  write_file(staged("city.glb"), "glb");
  write_file(staged("tiles/tileset.json"), "{}");
  write_file(staged("tiles/0.b3dm"), "b3dm");
  const std::string longest = std::string(251, 'a') + ".glb";  // 255 bytes
  auto file = run(staged("city.glb"), out_ / longest, "glb");
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(read_file(out_ / longest), "glb");
  const std::string folder(255, 'd');
  auto tree = run(staged("tiles"), out_ / folder, "3dtiles");
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_EQ(read_file(out_ / folder / "0.b3dm"), "b3dm");
  EXPECT_EQ(listing(out_).size(), 4u) << "no temporary is left behind";
}

TEST_F(ExportFiles, DanglingLinkTargetsExistAndAreReplacedAsLinks) {
  write_file(staged("city.glb"), "glb");
  fs::create_directories(out_);
  fs::create_symlink(root_ / "nowhere", out_ / "city.glb");
  EXPECT_FALSE(run(staged("city.glb"), out_ / "city.glb", "glb").ok());
  ASSERT_TRUE(run(staged("city.glb"), out_ / "city.glb", "glb", true).ok());
  EXPECT_FALSE(fs::is_symlink(out_ / "city.glb"));
  EXPECT_EQ(read_file(out_ / "city.glb"), "glb");
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(ExportFiles, TargetsOnIntoOrAroundThePrivateOutputAreRefused) {
  write_file(staged("tiles/tileset.json"), "{}");
  const fs::path targets[] = {staged("tiles"), staged("tiles/inner"), ws_ / "job-1", ws_, root_ / "data",
                              ws_ / "job-2" / "x"};
  for (const auto& target : targets) {
    auto r = run(staged("tiles"), target, "3dtiles", /*overwrite=*/true);
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_EQ(export_error_code(r.error()), "OUTPUT_PERMISSION_DENIED") << r.error();
  }
  // Through a link to the workspace as well.
  fs::create_directories(out_);
  fs::create_directory_symlink(ws_, out_ / "link");
  EXPECT_FALSE(run(staged("tiles"), out_ / "link/job-1/1/tiles", "3dtiles", true).ok());
  EXPECT_TRUE(fs::exists(staged("tiles/tileset.json")));
}

TEST_F(ExportFiles, InvalidOrMissingOutputsAreNotReady) {
  const std::string kNotReady = "ARTIFACT_NOT_READY: 私有转换产物不存在或未通过校验";
  EXPECT_EQ(run(staged("none.gltf"), out_ / "x.gltf", "gltf").error(), kNotReady);
  EXPECT_EQ(run(staged("gone.glb"), out_ / "gone.glb", "glb").error(), kNotReady);
  write_file(staged("broken.gltf"), "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"uri\":\"missing.bin\"}]}");
  EXPECT_EQ(run(staged("broken.gltf"), out_ / "x.gltf", "gltf").error(), kNotReady);
  EXPECT_FALSE(fs::exists(out_));

  // Embedded buffers only: the one glTF file is the whole set.
  write_file(staged("a.gltf"), R"({"asset":{"version":"2.0"},"buffers":[{"uri":"data:,"}]})");
  ASSERT_TRUE(run(staged("a.gltf"), out_ / "x.gltf", "gltf").ok());
  EXPECT_EQ(listing(out_), (std::vector<std::string>{"x.gltf"}));
}
}  // namespace
}  // namespace yelt

namespace yelt {
namespace {

// Neither the program's own folders nor the job's input are ever a target,
// and overwrite replaces only an entry of the same kind.
TEST_F(ExportFiles, NeverTheProgramsFoldersNorTheInputNorAnotherKind) {
  write_file(staged("city.glb"), "glb");
  write_file(staged("tiles/tileset.json"), "{}");
  const fs::path data = root_ / "data";
  const fs::path runtime = root_ / "run";
  const fs::path input = root_ / "in" / "keep.obj";
  write_file(data / "jobs.sqlite3", "database");
  write_file(data / "jobs.sqlite3-wal", "log");
  write_file(runtime / "pairing" / "p.json", "pairing");
  write_file(input, "input");
  write_file(out_ / "UserDocs" / "thesis.odt", "thesis");
  write_file(out_ / "old.glb", "old");
  write_file(out_ / "old-tiles" / "tileset.json", "old");
  const std::vector<fs::path> fenced = {data, runtime, input};
  struct Case {
    const char* name;
    fs::path source;
    fs::path target;
    const char* format;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"the database", staged("city.glb"), data / "jobs.sqlite3", "glb", "OUTPUT_PERMISSION_DENIED"},
      {"its log", staged("city.glb"), data / "jobs.sqlite3-wal", "glb", "OUTPUT_PERMISSION_DENIED"},
      {"its shared memory", staged("city.glb"), data / "jobs.sqlite3-shm", "glb", "OUTPUT_PERMISSION_DENIED"},
      {"the data folder", staged("tiles"), data, "3dtiles", "OUTPUT_PERMISSION_DENIED"},
      {"the runtime folder", staged("tiles"), runtime / "pairing", "3dtiles", "OUTPUT_PERMISSION_DENIED"},
      {"the job's input", staged("city.glb"), input, "glb", "OUTPUT_PERMISSION_DENIED"},
      {"the input's folder", staged("tiles"), input.parent_path(), "3dtiles", "OUTPUT_PERMISSION_DENIED"},
      {"a file over the user's folder", staged("city.glb"), out_ / "UserDocs", "glb", "OUTPUT_CONFLICT"},
      {"a folder over a file", staged("tiles"), out_ / "old.glb", "3dtiles", "OUTPUT_CONFLICT"},
      {"a file over a file", staged("city.glb"), out_ / "old.glb", "glb", "ok"},
      {"a folder over a folder", staged("tiles"), out_ / "old-tiles", "3dtiles", "ok"},
  };
  for (const auto& c : cases) {
    const Status done = export_artifact_files(c.source.string(), c.target.string(), c.format, /*overwrite=*/true, fenced);
    EXPECT_EQ(done ? "ok" : export_error_code(done.error()), c.code) << c.name << ": " << (done ? "" : done.error());
  }
  EXPECT_EQ(read_file(data / "jobs.sqlite3"), "database");
  EXPECT_EQ(read_file(data / "jobs.sqlite3-wal"), "log");
  EXPECT_FALSE(fs::exists(data / "jobs.sqlite3-shm"));
  EXPECT_EQ(read_file(runtime / "pairing" / "p.json"), "pairing");
  EXPECT_EQ(read_file(input), "input");
  EXPECT_EQ(read_file(out_ / "UserDocs" / "thesis.odt"), "thesis");
  EXPECT_EQ(read_file(out_ / "old.glb"), "glb");
  EXPECT_EQ(read_file(out_ / "old-tiles" / "tileset.json"), "{}");
}

}  // namespace
}  // namespace yelt

namespace yelt {
namespace {

// A thread swaps the destination's parent between the real folder and a link
// to a folder outside the scope while exports into it run: every write goes
// beneath the scope's descriptor without crossing a link, so each export
// lands in the real folder or fails, and nothing ever reaches the outside.
TEST_F(ExportFiles, ALinkSwappedInMidExportNeverLeadsAWriteOutOfTheScope) {
  write_file(staged("city.glb"), "glb");
  write_file(staged("tiles/tileset.json"), "{}");
  write_file(staged("tiles/t/0.b3dm"), "b3dm");
  const fs::path scope = root_ / "scope";
  const fs::path outside = root_ / "outside";
  fs::create_directories(scope / "dest");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, scope / "dest-link");
  const PinnedFolder pinned = testing::pinned_folder(scope);
  const fs::path dest = pinned.path / "dest";

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread flipper([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, (scope / "dest").c_str(), AT_FDCWD, (scope / "dest-link").c_str(), RENAME_EXCHANGE) ==
          0) {
        swaps.fetch_add(1);
      }
    }
  });
  constexpr int kRounds = 100;
  int landed = 0;
  std::vector<std::string> failures;
  for (int round = 0; round < kRounds; ++round) {
    const struct {
      fs::path source;
      const char* name;
      const char* format;
    } exports[] = {{staged("city.glb"), "city.glb", "glb"}, {staged("tiles"), "tiles", "3dtiles"}};
    for (const auto& e : exports) {
      const Status done = export_artifact_files(e.source.string(), (dest / e.name).string(), e.format,
                                                /*overwrite=*/true, {ws_}, pinned);
      if (done) {
        ++landed;
      } else {
        failures.push_back(done.error());
      }
      ASSERT_TRUE(fs::is_empty(outside)) << "round " << round << ": " << e.name << " written outside the scope";
    }
  }
  stop = true;
  flipper.join();
  if (fs::is_symlink(scope / "dest")) {
    ASSERT_EQ(::renameat2(AT_FDCWD, (scope / "dest").c_str(), AT_FDCWD, (scope / "dest-link").c_str(), RENAME_EXCHANGE),
              0);
  }
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(landed, 0) << "no export landed at all";
  for (const auto& f : failures) {
    const std::string code = export_error_code(f);
    EXPECT_TRUE(code == "OUTPUT_CONFLICT" || code == "EXPORT_FAILED") << f;
  }
  // What landed is whole, and no temporary is left beside it.
  if (fs::exists(scope / "dest/city.glb")) {
    EXPECT_EQ(read_file(scope / "dest/city.glb"), "glb");
  }
  if (fs::exists(scope / "dest/tiles")) {
    EXPECT_EQ(read_file(scope / "dest/tiles/t/0.b3dm"), "b3dm");
  }
  for (const auto& name : listing(scope / "dest")) EXPECT_EQ(name.find(kExportTemporaryPrefix), std::string::npos) << name;
  EXPECT_TRUE(fs::is_empty(outside));
}

// A link inside the scope one step above the target's folder is not crossed
// either: the export fails and nothing lands where the link leads, into a
// folder that already exists or not, file or folder result, overwrite or not.
TEST_F(ExportFiles, ALinkHigherUpInTheScopeIsNeverCrossed) {
  write_file(staged("city.glb"), "glb");
  write_file(staged("tiles/tileset.json"), "{}");
  const fs::path scope = root_ / "scope";
  const fs::path outside = root_ / "outside";
  fs::create_directories(scope);
  fs::create_directories(outside / "deeper");
  fs::create_directory_symlink(outside, scope / "link");
  const PinnedFolder pinned = testing::pinned_folder(scope);
  const struct {
    fs::path source;
    const char* target;
    const char* format;
  } exports[] = {{staged("city.glb"), "link/deeper/city.glb", "glb"},
                 {staged("tiles"), "link/deeper/tiles", "3dtiles"},
                 {staged("city.glb"), "link/new/city.glb", "glb"}};
  for (const auto& e : exports) {
    for (const bool overwrite : {false, true}) {
      SCOPED_TRACE(std::string(e.target) + (overwrite ? " with overwrite" : ""));
      const Status done = export_artifact_files(e.source.string(), (pinned.path / e.target).string(), e.format,
                                                overwrite, {ws_}, pinned);
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().rfind("create export directory " + (pinned.path / e.target).parent_path().string(), 0), 0u)
          << done.error();
      EXPECT_EQ(listing(outside), std::vector<std::string>{"deeper"});
    }
  }
}

// The scope's root itself is taken only as granted: a root renamed away and
// replaced (by a link or another folder) is refused before anything is written.
TEST_F(ExportFiles, AScopeRootThatIsNoLongerTheGrantedFolderIsRefused) {
  write_file(staged("city.glb"), "glb");
  const fs::path scope = root_ / "scope";
  const fs::path outside = root_ / "outside";
  fs::create_directories(scope);
  fs::create_directories(outside);
  const PinnedFolder pinned = testing::pinned_folder(scope);
  fs::rename(scope, root_ / "scope-moved");
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "another folder");
    fs::remove_all(scope);
    if (link) {
      fs::create_directory_symlink(outside, scope);
    } else {
      fs::create_directories(scope);
    }
    const Status done =
        export_artifact_files(staged("city.glb").string(), (pinned.path / "city.glb").string(), "glb", false, {ws_}, pinned);
    ASSERT_FALSE(done.ok());
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(root_ / "scope-moved/city.glb"));
    if (!link) {
      EXPECT_TRUE(fs::is_empty(scope));
    }
  }
}

}  // namespace
}  // namespace yelt
