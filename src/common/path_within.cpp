#include "common/path_within.h"

#include <string>
#include <vector>

namespace yelt {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// One text per root: whether it is absolute, then its components, each
// ended by a NUL (which no component holds).
std::string root_key(bool absolute, const std::vector<std::string>& parts, size_t count) {
  std::string key(1, absolute ? '/' : '.');
  for (size_t i = 0; i < count; ++i) {
    key += parts[i];
    key += '\0';
  }
  return key;
}

}  // namespace

void PathsWithin::add(const fs::path& path) {
  const auto parts = components(path);
  // The roots it lies within: each leading run of its components that leaves
  // no ".." after it.
  size_t shortest = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") shortest = i + 1;
  }
  for (size_t n = shortest; n <= parts.size(); ++n) roots_.insert(root_key(path.is_absolute(), parts, n));
  added_.insert(root_key(path.is_absolute(), parts, parts.size()));
}

bool PathsWithin::any_holding(const fs::path& path) const {
  const auto parts = components(path);
  // Each leading run of the path's components, longest first, up to the
  // first one that would leave a ".." below it.
  for (size_t n = parts.size() + 1; n-- > 0;) {
    if (added_.count(root_key(path.is_absolute(), parts, n)) > 0) return true;
    if (n > 0 && parts[n - 1] == "..") return false;
  }
  return false;
}

bool PathsWithin::any_within(const fs::path& root) const {
  const auto parts = components(root);
  return roots_.count(root_key(root.is_absolute(), parts, parts.size())) > 0;
}

bool path_is_within(const fs::path& path, const fs::path& root) {
  const auto inner = components(path);
  const auto outer = components(root);
  if (path.is_absolute() != root.is_absolute()) return false;
  if (inner.size() < outer.size()) return false;
  for (size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  for (size_t i = outer.size(); i < inner.size(); ++i) {
    if (inner[i] == "..") return false;
  }
  return true;
}

}  // namespace yelt
