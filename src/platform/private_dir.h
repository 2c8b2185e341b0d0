// The user's private runtime folder ($XDG_RUNTIME_DIR/diruvazavodur, else a
// per-user folder in the temporary folder) and checked folders in it. Other
// local users can create names in /tmp first, so every folder is opened
// without following links and refused unless it is ours alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace yelt {

// The private runtime folder's path; creates nothing.
std::string private_runtime_dir();

// The folders only the program itself writes in: its data folder (the job
// database and the workspace), the private runtime folder, the web view's
// cache folder and the login service's state folder (its session database).
std::vector<std::string> program_private_folders(const std::string& data_dir);

// A descriptor of a folder that is ours alone. Creates it (mode 0700) when
// missing, then refuses a link, another owner or any access for others.
class PrivateDir {
 public:
  PrivateDir() = default;

  int fd() const { return fd_.get(); }

  // The private runtime folder itself.
  static Result<PrivateDir> open_runtime_dir();
  // A private folder by its path; its parent is taken as it is.
  static Result<PrivateDir> open_path(const std::string& path);
  // A sub-folder of an open private folder, with the same checks.
  Result<PrivateDir> open_child(const std::string& name, bool create) const;

 private:
  explicit PrivateDir(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Opens the data folder at `path`, creating it (mode 0700, missing folders
// above it 0755) when missing. Every folder on the way must be one only we or
// root can change (or sticky), a link on the way one that we or root made,
// and the folder itself ours and writable by nobody else (others may read
// it). So no other user can make `path` lead anywhere else later. A folder
// named `own_name` that is not a link is the program's own and loses any
// access others have. The refusal is one line naming the folder and what to
// do about it. The ".." steps of `path` are taken as written (the folder
// above the one named before them), so whoever opens files in the folder by
// name later must name them by the normal path.
Result<UniqueFd> open_data_folder(const std::string& path, const std::string& shown, const std::string& own_name);

// A sub-folder of an open data folder: refuses a link, another owner or write
// access for others, and makes a missing folder (mode 0700) when `create`.
Result<UniqueFd> open_owned_child_dir(int parent_fd, const std::string& name, bool create, const std::string& shown);

// When `path` exists and another user holds it (a folder, a link or a file):
// the sentence that says which folder is held by whom. We can neither use
// nor mend it, so it stays refused until that user or root removes it.
std::optional<std::string> foreign_private_dir(const std::string& path);

}  // namespace yelt
