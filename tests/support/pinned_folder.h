// A folder pinned as a scope grant pins it: its link-free path with its
// device and inode.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "platform/confined_files.h"

namespace yelt::testing {

inline PinnedFolder pinned_folder(const std::filesystem::path& folder) {
  const std::filesystem::path canonical = std::filesystem::canonical(folder);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) throw std::runtime_error("cannot pin " + canonical.string());
  return PinnedFolder{canonical, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace yelt::testing
