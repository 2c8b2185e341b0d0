#include "output_staging.h"

#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "engine_error.h"

namespace yelt::engine {
namespace fs = std::filesystem;

OutputStaging::OutputStaging(const fs::path& final_path) : final_(final_path) {
  if (!final_.has_filename()) throw EngineError("output path has no file name: " + final_.string());
  const fs::path parent = final_.has_parent_path() ? final_.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw EngineError("cannot create output folder " + parent.string() + ": " + ec.message());
  folder_ = parent / ("." + final_.filename().string() + ".partial-" + std::to_string(::getpid()));
  fs::remove_all(folder_, ec);
  if (!fs::create_directory(folder_, ec) || ec) {
    throw EngineError("cannot create staging folder " + folder_.string() + ": " + ec.message());
  }
  staged_ = folder_ / final_.filename();
}

OutputStaging::~OutputStaging() {
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

void OutputStaging::commit() {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    if (entry.path().filename() != staged_.filename()) entries.push_back(entry.path());
  }
  if (ec) throw EngineError("cannot list staging folder: " + ec.message());
  if (!fs::exists(fs::symlink_status(staged_, ec))) throw EngineError("the writer left no output");
  entries.push_back(staged_);
  const fs::path parent = final_.parent_path().empty() ? fs::path(".") : final_.parent_path();
  for (const auto& from : entries) {
    const fs::path to = parent / from.filename();
    // A folder cannot be renamed over an existing one.
    if (fs::is_directory(fs::symlink_status(to, ec))) fs::remove_all(to, ec);
    fs::rename(from, to, ec);
    if (ec) throw EngineError("cannot move output into place at " + to.string() + ": " + ec.message());
  }
}

}  // namespace yelt::engine
