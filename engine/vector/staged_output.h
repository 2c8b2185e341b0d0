// An output written in a private folder beside its destination and moved into place only when complete,
// so that a failed or stopped run leaves nothing at the destination.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace yelt::engine::vector {

class StagedOutput {
 public:
  // Makes the private folder beside `destination`; answers nullopt with `error` set when it cannot.
  static std::optional<StagedOutput> create(const std::filesystem::path& destination, std::string& error);

  StagedOutput(StagedOutput&& other) noexcept;
  StagedOutput& operator=(StagedOutput&&) = delete;
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  ~StagedOutput();  // removes the private folder and whatever is still in it

  // Where the writer creates its main file: the destination's stem with `extension`, inside the private folder.
  std::filesystem::path main_file(const std::string& extension) const;

  // Moves the main file to `final_main`, and each file beside it that shares its stem (a shapefile's .shx, .dbf,
  // .prj, .cpg) to `final_main` with that file's extension. The main file moves last, so it appears only when
  // its companions are there. Answers an empty text, or why it failed (then nothing new is left in place).
  std::string publish(const std::filesystem::path& written_main, const std::filesystem::path& final_main);

 private:
  StagedOutput(std::filesystem::path folder, std::string stem) : folder_(std::move(folder)), stem_(std::move(stem)) {}
  std::filesystem::path folder_;
  std::string stem_;
};

}  // namespace yelt::engine::vector
