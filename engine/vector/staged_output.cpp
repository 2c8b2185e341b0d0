/*
 * Stages an output: create makes a private folder beside the destination, the writer fills the
 * path that main_file gives, publish renames the results into place, and the destructor deletes
 * the folder with whatever is left in it. The object owns its folder, and moving it hands that
 * ownership on.
 */
#include "staged_output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/errno_text.h"

namespace yelt::engine::vector {

namespace fs = std::filesystem;

std::optional<StagedOutput> StagedOutput::create(const fs::path& destination, std::string& error) {
  const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    error = "cannot create output folder: " + ec.message();
    return std::nullopt;
  }
  // A short fixed name: the destination's own name may already be as long as a name can be.
  std::string pattern = (parent / ".vector-partial-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    error = std::string("cannot create a working folder beside the output: ") + errno_text(errno);
    return std::nullopt;
  }
  std::string stem = destination.stem().string();
  // A destination ending in a slash has an empty stem; the fallback stops main_file from giving a
  // name that is only an extension.
  if (stem.empty() || stem == "." || stem == "..") stem = "output";
  return StagedOutput(fs::path(pattern), std::move(stem));
}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), stem_(std::move(other.stem_)) {}

StagedOutput::~StagedOutput() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

fs::path StagedOutput::main_file(const std::string& extension) const { return folder_ / (stem_ + extension); }

std::string StagedOutput::publish(const fs::path& written_main, const fs::path& final_main) {
  std::error_code ec;
  if (!fs::is_regular_file(written_main, ec)) return "the writer produced no output file";

  std::vector<std::pair<fs::path, fs::path>> moves;
  const std::string stem = written_main.stem().string();
  // Files are matched by stem alone: with tmp/roads.shp moving to out/city.shp, tmp/roads.dbf goes
  // to out/city.dbf.
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& from = it->path();
    if (from == written_main || from.stem().string() != stem) continue;
    moves.emplace_back(from, fs::path(final_main).replace_extension(from.extension()));
  }
  if (ec) return "cannot list the working folder: " + ec.message();
  moves.emplace_back(written_main, final_main);

  std::vector<fs::path> placed;
  for (const auto& [from, to] : moves) {
    fs::rename(from, to, ec);
    if (ec) {
      const std::string reason = ec.message();
      // Only renames that already succeeded are undone.
      for (const auto& done : placed) fs::remove(done, ec);
      return "cannot move the output into place: " + reason;
    }
    placed.push_back(to);
  }
  return {};
}

}  // namespace yelt::engine::vector
