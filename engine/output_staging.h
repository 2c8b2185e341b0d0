// Outputs are written inside a hidden folder beside their final place and
// moved there only once complete, so a stopped or failed run never leaves
// something at the output path that looks finished.
#pragma once

#include <filesystem>
#include <optional>

#include "cancellation.h"

namespace yelt::engine {

class OutputStaging {
 public:
  // Creates the staging folder; throws EngineError when it cannot.
  explicit OutputStaging(const std::filesystem::path& final_path);
  // Removes the staging folder and whatever it still holds.
  ~OutputStaging();
  OutputStaging(const OutputStaging&) = delete;
  OutputStaging& operator=(const OutputStaging&) = delete;

  // Where the writer creates the output (same name as the final one); side
  // files written beside it (a shapefile's) move along.
  const std::filesystem::path& path() const { return staged_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Moves every entry into the final folder, `main` (a file in the staging
  // folder, the staged output when empty) last, so the output appears only
  // when its companions are there; throws EngineError when a move fails.
  void commit(const std::filesystem::path& main = {});

 private:
  std::filesystem::path final_;
  std::filesystem::path folder_;
  std::filesystem::path staged_;
  std::optional<ForcedStopCleanup> on_forced_stop_;
};

}  // namespace yelt::engine
