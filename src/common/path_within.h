// Whether one path lies inside another, by whole components.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>

namespace yelt {

// True when `path` lies inside `root` (or is `root`), compared component by
// component. A ".." below the root never counts as inside.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Many paths, asked often whether any of them lies inside a given root: the
// answer of path_is_within for each, found by one look-up instead of a
// comparison with every path.
class PathsWithin {
 public:
  void add(const std::filesystem::path& path);
  // True when path_is_within(p, root) holds for an added path p.
  bool any_within(const std::filesystem::path& root) const;
  // True when path_is_within(path, p) holds for an added path p.
  bool any_holding(const std::filesystem::path& path) const;

 private:
  std::unordered_set<std::string> roots_;  // every root that holds an added path
  std::unordered_set<std::string> added_;  // the added paths themselves, as roots
};

}  // namespace yelt
