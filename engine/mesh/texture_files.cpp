#include "mesh/texture_files.h"

#include <algorithm>

#include "common/ascii_text.h"

namespace yelt::engine::mesh {
namespace fs = std::filesystem;

namespace {

// A model's folder may hold much else; the search by name looks at this many entries at most.
constexpr size_t kMaxTreeEntries = 20000;

}  // namespace

TextureFiles::Found TextureFiles::find(const std::string& written) {
  Found found;
  std::string text = written;
  if (text.rfind("file://", 0) == 0) text.erase(0, 7);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty()) return found;
  const fs::path as_written(text);
  const fs::path direct = as_written.is_absolute() ? as_written : scope_.root() / as_written;
  ConfinedFile file = scope_.open(direct);
  if (file.status == ConfinedOpen::kOpened) {
    found.file = std::move(file);
    found.path = direct;
    return found;
  }
  if (file.status == ConfinedOpen::kOutside || file.status == ConfinedOpen::kProgramFile) found.refused = file.status;
  const std::string name = as_written.filename().string();
  if (name.empty() || name == "." || name == "..") return found;
  if (find_by_name(name, found)) found.refused.reset();
  return found;
}

bool TextureFiles::find_by_name(const std::string& name, Found& found) {
  if (!by_name_) {
    by_name_.emplace();
    // Breadth first, so a file beside the model wins over one deeper down.
    std::vector<fs::path> folders = {scope_.root()};
    size_t seen = 0;
    for (size_t i = 0; i < folders.size() && seen < kMaxTreeEntries; ++i) {
      std::error_code ec;
      for (fs::directory_iterator it(folders[i], fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end && seen < kMaxTreeEntries; it.increment(ec)) {
        ++seen;
        std::error_code type_ec;
        // Linked folders are not followed: they may lead out of the tree.
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
          folders.push_back(it->path());
        } else if (it->is_regular_file(type_ec)) {
          by_name_->emplace(ascii_lower(it->path().filename().string()), it->path());
        }
      }
    }
  }
  // The same name in its own letter case first, then in any case.
  const auto [first, last] = by_name_->equal_range(ascii_lower(name));
  for (const bool same_case : {true, false}) {
    for (auto it = first; it != last; ++it) {
      if (same_case && it->second.filename() != name) continue;
      ConfinedFile file = scope_.open(it->second);
      if (file.status != ConfinedOpen::kOpened) continue;
      found.file = std::move(file);
      found.path = it->second;
      found.by_name = true;
      return true;
    }
  }
  return false;
}

}  // namespace yelt::engine::mesh
