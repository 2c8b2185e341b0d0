// Exports killed at each step of their renames, in a child process on the
// real jobs.sqlite3; the next start of the job store must leave every target
// whole (the old or the new one) and no hidden copy behind.
#include "jobs/exports/export_journal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <span>

#include <gtest/gtest.h>

#include "common/hex_text.h"
#include "jobs/exports/export_files.h"
#include "jobs/path_ops.h"
#include "support/job_fixture.h"
#include "support/pinned_folder.h"

namespace yelt {
namespace {
namespace fs = std::filesystem;
using testing::count;
using testing::read_file;
using testing::write_file;

// Each case forks a child that runs one export against the shared database file and dies at a
// named step. The parent then reopens the store, which is the start that must clean up, and
// inspects the target and the journal table.
class ExportJournalRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schema, made by a start; closed again so the child is forked alone.
    ASSERT_TRUE(testing::open_store_at(db_path_));
  }

  fs::path staged(const std::string& name) { return ws_ / "job-1" / "1" / name; }

  // Walks the whole output tree, nested folders included, and keeps names that begin with
  // kExportTemporaryPrefix (rfind from position 0 is a starts-with test). An empty list means no
  // hidden copy is left anywhere under out_.
  std::vector<std::string> hidden_copies() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(out_)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(kExportTemporaryPrefix, 0) == 0) found.push_back(name);
    }
    return found;
  }

  // Runs the export in a child that kills itself with SIGKILL at `step`.
  void export_killed_at(const std::string& step, const fs::path& source, const fs::path& target,
                        const std::string& format, const std::optional<PinnedFolder>& root) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The hook is called with each step name as the export reaches it. SIGKILL cannot be caught,
      // so the child dies at that point with no destructors or cleanup run.
      set_export_step_hook_for_testing([&](const std::string& at) {
        if (at == step) ::raise(SIGKILL);
      });
      auto db = Database::open(db_path_.string());
      if (!db) ::_exit(2);
      PoisonLock<Database> lock(std::move(*db));
      DatabaseExportJournal journal(lock);
      // If the step is never reached, the child ends through _exit with 0 or 1 instead of dying by
      // the signal. _exit also keeps the child from going on to run the rest of the test body.
      const Status done =
          export_artifact_files(source.string(), target.string(), format, /*overwrite=*/true, {ws_}, root, &journal);
      ::_exit(done ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Only death by SIGKILL counts. A normal exit, including the code 2 for a failed open, means
    // the named step was never hit.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the export ran past " << step;
  }

  testing::TempDir dir_;
  fs::path db_path_ = dir_ / "data/jobs.sqlite3";
  fs::path ws_ = dir_ / "data/jobs";
  fs::path out_ = dir_ / "out";
};

TEST_F(ExportJournalRecovery, AKilledExportIsFinishedOrUndoneAtTheNextStart) {
  write_file(staged("city.glb"), "new glb");
  write_file(staged("model.gltf"), R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin"}]})");
  write_file(staged("model.bin"), "new bin");
  write_file(staged("tiles/tileset.json"), "new tileset");
  write_file(staged("tiles/t/0.b3dm"), "new b3dm");
  // One row per kill point: old_there says whether an earlier output already sits at the target,
  // and ends_as is what the next start must leave there.
  struct Case {
    const char* step;
    const char* format;
    const char* source;
    const char* target;
    bool old_there;
    bool scoped;  // an agent's export, beneath its scope
    const char* ends_as;  // "old", "new" or "none"
  };
  // A kill while copying must leave the old target, or nothing at all for b.glb, which had no
  // earlier output. A kill once the old output is moved aside, or once the new one is placed, must
  // end with the new output.
  const Case cases[] = {
      {"copying", "glb", "city.glb", "a.glb", true, false, "old"},
      {"copying", "glb", "city.glb", "b.glb", false, false, "none"},
      {"copying", "gltf", "model.gltf", "c.gltf", true, false, "old"},
      {"copying", "3dtiles", "tiles", "d", true, true, "old"},
      {"moved aside", "glb", "city.glb", "e.glb", true, false, "new"},
      {"moved aside", "gltf", "model.gltf", "f.gltf", true, true, "new"},
      {"moved aside", "3dtiles", "tiles", "g", true, false, "new"},
      {"placed", "gltf", "model.gltf", "h.gltf", true, false, "new"},
      {"placed", "3dtiles", "tiles", "i", true, true, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.target);
    fs::remove_all(out_);
    const fs::path target = out_ / "sub" / c.target;
    const bool tiles = std::string(c.format) == "3dtiles";
    const bool gltf = std::string(c.format) == "gltf";
    if (c.old_there) {
      // A 3dtiles target is a folder, so its old output is a tileset.json inside it. A gltf target
      // gets an old .bin beside it, so the checks can see both files swap together.
      write_file(tiles ? target / "tileset.json" : target, "old");
      if (gltf) write_file(with_extension(target, "bin"), "old bin");
    } else {
      fs::create_directories(target.parent_path());
    }
    const std::optional<PinnedFolder> root =
        c.scoped ? std::optional(testing::pinned_folder(out_)) : std::nullopt;
    export_killed_at(c.step, staged(c.source), target, c.format, root);
    // Checks that the kill really struck mid-rename; without leftovers, the recovery checks below
    // would pass trivially.
    EXPECT_FALSE(hidden_copies().empty()) << "the kill left hidden copies behind";

    // Reopening the store is the start that reads the journal. After it, no hidden copy may remain
    // and the journal table must be empty.
    ASSERT_TRUE(testing::open_store_at(db_path_));  // the next start
    EXPECT_EQ(hidden_copies(), std::vector<std::string>{});
    auto db = testing::open_raw(db_path_);
    EXPECT_EQ(count(db, "SELECT count(*) FROM export_journal"), 0);
    const std::string ends_as = c.ends_as;
    if (ends_as == "none") {
      EXPECT_FALSE(fs::exists(target));
    } else if (tiles) {
      EXPECT_EQ(read_file(target / "tileset.json"), ends_as == "new" ? "new tileset" : "old");
      EXPECT_EQ(fs::exists(target / "t/0.b3dm"), ends_as == "new");
    } else if (gltf) {
      EXPECT_EQ(read_file(with_extension(target, "bin")), ends_as == "new" ? "new bin" : "old bin");
      if (ends_as == "new") {
        // The staged .gltf names model.bin. Finding the target's own .bin name (h.bin for h.gltf)
        // shows that the placed file points at the buffer renamed with it.
        EXPECT_NE(read_file(target).find(with_extension(target, "bin").filename().string()), std::string::npos);
      } else {
        EXPECT_EQ(read_file(target), "old");
      }
    } else {
      EXPECT_EQ(read_file(target), ends_as == "new" ? "new glb" : "old");
    }
  }
}

// A damaged or planted journal entry never names an entry to remove beyond
// the export's own hidden copies, nor a folder out through a link.
TEST_F(ExportJournalRecovery, AnEntryNamingAnythingButHiddenCopiesIsDroppedUntouched) {
  write_file(out_ / "keep.txt", "keep");
  write_file(out_ / "inner/keep.txt", "keep");
  // link is a folder symlink to inner, so a hidden-copy name can be reached through it as well as
  // directly.
  fs::create_directory_symlink(out_ / "inner", out_ / "link");
  const auto hex = [](const std::string& s) {
    return hex_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  const std::string hex_out = hex(out_.string());
  // Builds one journal entry as JSON with every path hex-encoded and rooted at out_; only the
  // folder and the one member's staged name change between rows.
  const auto entry = [&](const std::string& folder, const std::string& staged) {
    return R"({"root":")" + hex_out + R"(","pin":null,"folder":")" + hex(folder) + R"(","members":[{"staged":")" +
           hex(staged) + R"(","target":")" + hex("x") + R"(","copy":null}],"replaced":[],"copied":false})";
  };
  {
    auto db = testing::open_raw(db_path_);
    const std::pair<std::string, std::string> rows[] = {
        {"plain-name", entry("", "keep.txt")},
        {"path", entry("", "inner/keep.txt")},
        {"up", entry("..", ".yelt-export-1")},
        {"through-link", entry("link", ".yelt-export-1")},
        {"not-json", "{"},
    };
    for (const auto& [id, text] : rows) {
      auto stmt = db.prepare("INSERT INTO export_journal VALUES (?1,?2,1)");
      stmt->bind(1, id).bind(2, text);
      ASSERT_TRUE(stmt->run().ok());
    }
    // A real hidden-copy name sits behind the link, so a recovery that followed link would find it
    // and delete it.
    write_file(out_ / "inner/.yelt-export-1", "not reached through the link");
  }
  ASSERT_TRUE(testing::open_store_at(db_path_));
  EXPECT_EQ(read_file(out_ / "keep.txt"), "keep");
  EXPECT_EQ(read_file(out_ / "inner/keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(out_ / "inner/.yelt-export-1"));
}

}  // namespace
}  // namespace yelt
