// A fresh folder per test, removed afterwards.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace yelt::testing {

class TempDir {
 public:
  TempDir();
  // In `base` instead of the test run's private scratch folder, for a test
  // where another user must reach the folder.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
// The permission bits of what stands at `path` (a link itself, not followed);
// throws when it cannot be looked at.
mode_t mode_of(const std::filesystem::path& path);

}  // namespace yelt::testing
