#include "confined_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "common/errno_text.h"
#include "platform/openat2.h"
#include "engine_error.h"
#include "file_reads.h"
#include "input_folder.h"

namespace yelt::engine {

ConfinedFolder::ConfinedFolder(const std::filesystem::path& folder) {
  // The input's folder is the one opened at the start of the run, not what
  // its path names now.
  folder_.reset(dup_held_folder(folder));
  if (!folder_) folder_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_) throw EngineError("cannot open folder " + folder.string() + ": " + errno_text(errno));
}

ConfinedFile ConfinedFolder::open(const std::string& relative) const {
  ConfinedFile out;
  // Non-blocking so that a pipe placed in the folder cannot hang the run.
  const int fd = openat2_fd(folder_.get(), relative.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                            RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fd < 0) {
    const int err = errno;
    if (err == EXDEV || err == ELOOP) {
      out.status = ConfinedOpen::kOutside;
    } else if (err == ENOENT || err == ENOTDIR) {
      out.status = ConfinedOpen::kMissing;
    } else {
      out.reason = errno_text(err);
    }
    return out;
  }
  out.fd.reset(fd);
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0) {
    out.reason = errno_text(errno);
    out.fd.reset();
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.status = ConfinedOpen::kNotAFile;
    out.fd.reset();
    return out;
  }
  out.status = ConfinedOpen::kOpened;
  out.size = static_cast<uint64_t>(st.st_size);
  return out;
}

std::optional<std::vector<std::string>> ConfinedFolder::list(const std::string& relative, size_t limit) const {
  const int fd = openat2_fd(folder_.get(), relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC,
                            RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
    if (limit > 0 && names.size() >= limit) break;
  }
  ::closedir(dir);
  return names;
}

std::string read_confined(const ConfinedFile& file, uint64_t limit, const std::string& name) {
  std::string bytes(static_cast<size_t>(std::min(limit, file.size)), '\0');
  const auto done = read_at(file.fd.get(), bytes.data(), bytes.size(), 0);
  if (!done) throw EngineError("cannot read " + name + ": " + errno_text(errno));
  bytes.resize(*done);
  return bytes;
}

}  // namespace yelt::engine
