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

}  // namespace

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
