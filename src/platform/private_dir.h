// The user's private runtime folder ($XDG_RUNTIME_DIR/diruvazavodur, else a
// per-user folder in the temporary folder) and checked folders in it. Other
// local users can create names in /tmp first, so every folder is opened
// without following links and refused unless it is ours alone.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace yelt {

// The private runtime folder's path; creates nothing.
std::string private_runtime_dir();

// A descriptor of a folder that is ours alone. Creates it (mode 0700) when
// missing, then refuses a link, another owner or any access for others.
class PrivateDir {
 public:
  PrivateDir() = default;
  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  int fd() const { return fd_; }

  // The private runtime folder itself.
  static Result<PrivateDir> open_runtime_dir();
  // A private folder by its path; its parent is taken as it is.
  static Result<PrivateDir> open_path(const std::string& path);
  // A sub-folder of an open private folder, with the same checks.
  Result<PrivateDir> open_child(const std::string& name, bool create) const;

 private:
  explicit PrivateDir(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// When `path` exists but can never be ours (held by another user, a link, or
// open to others): the sentence that says which folder is held by whom.
// Such a folder stays refused until someone removes it.
std::optional<std::string> foreign_private_dir(const std::string& path);

}  // namespace yelt
