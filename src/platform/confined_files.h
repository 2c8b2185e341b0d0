// File operations confined to a folder held open: every path is resolved
// from the folder's descriptor and no link is ever followed, so neither a
// planted link nor one swapped in meanwhile leads a removal out of it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace yelt {

// The folder at `relative` below `root_fd` (the folder itself when empty);
// refused when the path leaves it or crosses a link.
Result<UniqueFd> open_dir_beneath(int root_fd, const std::filesystem::path& relative);

// The names in an open folder, "." and ".." left out.
Result<std::vector<std::string>> list_dir_names(int dir_fd);

// Removes the entry `name` of an open folder: a folder with its whole tree,
// anything else (links included) as one entry. A missing entry is no error.
Status remove_tree_at(int dir_fd, const std::string& name);

// Removes what stands at `relative` below `root_fd` the same way; refused
// when the path leaves the folder or crosses a link.
Status remove_beneath(int root_fd, const std::filesystem::path& relative);

}  // namespace yelt
