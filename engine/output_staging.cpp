/*
 * Creates a uniquely named hidden folder beside the final output, where the writer writes at
 * path(). A forced stop removes the folder through the registered cleanup, and the destructor
 * removes it in every other case. commit() moves the staged entries into the final folder with the
 * main output last and takes back what it moved when a move fails, so after a successful commit
 * the destructor removes only the empty folder.
 */
#include "output_staging.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "common/errno_text.h"
#include "engine_error.h"

namespace yelt::engine {
namespace fs = std::filesystem;

OutputStaging::OutputStaging(const fs::path& final_path) : final_(final_path) {
  if (!final_.has_filename()) throw EngineError("output path has no file name: " + final_.string());
  const fs::path parent = final_.has_parent_path() ? final_.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw EngineError("cannot create output folder " + parent.string() + ": " + ec.message());
  // A short fixed name: the output's own name may already be as long as a name can be.
  std::string pattern = (parent / ".yelt-partial-XXXXXX").string();
  // mkdtemp replaces the six X's in place and creates the folder, readable only by its owner.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw EngineError("cannot create a staging folder beside the output: " + errno_text(errno));
  }
  folder_ = pattern;
  staged_ = folder_ / final_.filename();
  // The cleanup holds a copy of the folder path, not this object.
  on_forced_stop_.emplace([folder = folder_] {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  });
}

OutputStaging::~OutputStaging() {
  // The forced-stop cleanup is dropped before the folder is removed here.
  on_forced_stop_.reset();
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

void OutputStaging::commit(const fs::path& main) {
  const fs::path last = main.empty() ? staged_ : main;
  std::error_code ec;
  // symlink_status makes a link that leads nowhere still count as output left.
  if (!fs::exists(fs::symlink_status(last, ec))) throw EngineError("the writer left no output");
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    // The main entry is left out of the listing and appended last, so it is moved after its
    // companions.
    if (entry.path().filename() != last.filename()) entries.push_back(entry.path());
  }
  if (ec) throw EngineError("cannot list staging folder: " + ec.message());
  entries.push_back(last);
  const fs::path parent = final_.parent_path().empty() ? fs::path(".") : final_.parent_path();
  std::vector<fs::path> placed;
  for (const auto& from : entries) {
    const fs::path to = parent / from.filename();
    // A folder cannot be renamed over an existing one.
    if (fs::is_directory(fs::symlink_status(to, ec))) fs::remove_all(to, ec);
    fs::rename(from, to, ec);
    if (ec) {
      const std::string reason = ec.message();
      // Companions already moved must not stand there without their main file.
      for (const auto& done : placed) fs::remove_all(done, ec);
      throw EngineError("cannot move output into place at " + to.string() + ": " + reason);
    }
    placed.push_back(to);
  }
}

}  // namespace yelt::engine
