// Whether one path lies inside another, by whole components.
#pragma once

#include <filesystem>

namespace yelt {

// True when `path` lies inside `root` (or is `root`), compared component by
// component. A ".." below the root never counts as inside.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace yelt
