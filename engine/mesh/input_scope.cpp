#include "mesh/input_scope.h"

#include <algorithm>

namespace yelt::engine::mesh {
namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::path() : out;
}

}  // namespace

InputScope::InputScope(const fs::path& input) {
  const fs::path folder = input.has_parent_path() ? input.parent_path() : fs::path(".");
  root_ = resolved(folder);
  std::error_code ec;
  given_ = fs::absolute(folder, ec).lexically_normal();
}

bool InputScope::contains(const fs::path& path) const {
  if (root_.empty()) return false;
  const fs::path full = resolved(path);
  if (full.empty()) return false;
  auto r = root_.begin();
  auto p = full.begin();
  for (; r != root_.end(); ++r, ++p) {
    if (p == full.end() || *p != *r) return false;
  }
  return true;
}

std::string InputScope::shown(const fs::path& path) const {
  const fs::path relative = resolved(path).lexically_relative(root_);
  return relative.empty() ? path.filename().string() : relative.generic_string();
}

void InputScope::refuse(const fs::path& path) {
  // As the input wrote it: relative to the model's folder.
  std::error_code ec;
  const std::string text = fs::absolute(path, ec).lexically_normal().lexically_proximate(given_).generic_string();
  if (std::find(refused_.begin(), refused_.end(), text) == refused_.end()) refused_.push_back(text);
}

bool ConfinedIOSystem::Exists(const char* file) const {
  if (file == nullptr) return false;
  if (!scope_.contains(file)) {
    scope_.refuse(file);
    return false;
  }
  return DefaultIOSystem::Exists(file);
}

Assimp::IOStream* ConfinedIOSystem::Open(const char* file, const char* mode) {
  if (file == nullptr) return nullptr;
  // Readers only read; nothing of theirs may write beside the input either.
  if (!scope_.contains(file) || std::string_view(mode).find_first_of("wa+") != std::string_view::npos) {
    scope_.refuse(file);
    return nullptr;
  }
  return DefaultIOSystem::Open(file, mode);
}

}  // namespace yelt::engine::mesh
