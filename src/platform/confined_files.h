// File operations confined to a folder held open: every path is resolved
// from the folder's descriptor and no link is ever followed, so neither a
// planted link nor one swapped in meanwhile leads a removal out of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace yelt {

// The folder at `relative` below `root_fd` (the folder itself when empty);
// refused when the path leaves it or crosses a link.
Result<UniqueFd> open_dir_beneath(int root_fd, const std::filesystem::path& relative);

// The same, creating the missing folders on the way (with `mode`, less the
// umask); an existing link on the way is refused.
Result<UniqueFd> make_dirs_beneath(int root_fd, const std::filesystem::path& relative, mode_t mode = 0777);

// A folder named by a path free of links, that must still be the folder seen
// when it was granted (same device and inode).
struct PinnedFolder {
  std::filesystem::path path;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Refused when a link lies on the way or another folder stands there now.
Result<UniqueFd> open_pinned_folder(const PinnedFolder& folder);

// The folder that holds `entry` (an absolute path), reached with no link on
// the way, while `entry` itself stands in it and is no link; refused otherwise.
Result<PinnedFolder> pin_folder_of(const std::filesystem::path& entry);

// The folder the engine reads the input `entry` from, pinned as
// pin_folder_of pins: a folder input itself, else the folder that holds it.
Result<PinnedFolder> pin_input_folder(const std::filesystem::path& entry);

// The same for `entry` beneath `root`, opened as `root_fd`: every folder from
// the root down is reached from that descriptor, none through a link. The
// root itself, when `entry` names it, is pinned as the root.
Result<PinnedFolder> pin_input_folder_beneath(int root_fd, const PinnedFolder& root, const std::filesystem::path& entry);

// Creates the file `name` in an open folder for writing; fails when anything,
// a link included, already stands there.
Result<UniqueFd> create_file_at(int dir_fd, const std::string& name, mode_t mode);

// Device and inode of the entry `name` of an open folder, links not followed;
// none when nothing stands there or it cannot be looked at.
struct EntryId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool is_dir = false;
  bool operator==(const EntryId& o) const { return device == o.device && inode == o.inode; }
};
std::optional<EntryId> entry_id_at(int dir_fd, const std::string& name);

// Renames `from` to `to` inside one open folder without ever replacing what
// stands at `to`: 0 or the error number (EEXIST when something does).
int rename_no_replace_at(int dir_fd, const std::string& from, const std::string& to);

// The names in an open folder, "." and ".." left out.
Result<std::vector<std::string>> list_dir_names(int dir_fd);

// Removes the entry `name` of an open folder: a folder with its whole tree,
// anything else (links included) as one entry. A missing entry is no error.
Status remove_tree_at(int dir_fd, const std::string& name);

// Removes what stands at `relative` below `root_fd` the same way; refused
// when the path leaves the folder or crosses a link.
Status remove_beneath(int root_fd, const std::filesystem::path& relative);

}  // namespace yelt
