#include "confined_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <string_view>
#include <utility>

#include "common/errno_text.h"
#include "platform/openat2.h"
#include "engine_error.h"
#include "file_reads.h"
#include "input_folder.h"

namespace yelt::engine {

namespace {

using FileId = std::pair<uint64_t, uint64_t>;  // device, inode

FileId id_of(const struct stat& st) { return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}; }

struct ShutFolder {
  UniqueFd fd;
  FileId id;
};

struct Shut {
  std::vector<ShutFolder> folders;
  // Every file in them, gathered at the first file met with a second link.
  std::optional<std::set<FileId>> files;
};

Shut& shut() {
  static Shut state;
  return state;
}

void gather_files(int dir, std::set<FileId>& files, int depth) {
  UniqueFd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* stream = own ? ::fdopendir(own.get()) : nullptr;
  if (stream == nullptr) return;
  own.release();
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      files.insert(id_of(st));
    } else if (S_ISDIR(st.st_mode) && depth < 64) {
      const UniqueFd sub(::openat(::dirfd(stream), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) gather_files(sub.get(), files, depth + 1);
    }
  }
  ::closedir(stream);
}

// Whether the folder `dir` or one above it is a shut folder; walked up
// through "..", so no spelling of its path (another mount of it included)
// can hide where it lies. A step that cannot be taken counts as inside.
bool beneath_shut_folder(UniqueFd dir) {
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return true;
    for (const ShutFolder& folder : shut().folders) {
      if (id_of(st) == folder.id) return true;
    }
    UniqueFd up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!up || ::fstat(up.get(), &above) != 0) return true;
    if (id_of(above) == id_of(st)) return false;  // the root
    dir = std::move(up);
  }
  return true;
}

// The folder that holds the open file `fd` now, found by the name the kernel
// gives it and confirmed to hold that very file; none when it cannot be.
UniqueFd folder_holding(int fd, const struct stat& st) {
  char target[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target || target[0] != '/') return UniqueFd();
  const std::string path(target, static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  UniqueFd dir(openat2_fd(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                          RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
  struct stat entry {};
  if (!dir || name.empty() || ::fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      id_of(entry) != id_of(st)) {
    return UniqueFd();
  }
  return dir;
}

// Whether the open file is one of the program's own: in a shut folder, or a
// second name of a file there.
bool is_shut_file(int fd, const struct stat& st) {
  Shut& state = shut();
  if (state.folders.empty()) return false;
  UniqueFd folder = folder_holding(fd, st);
  if (!folder || beneath_shut_folder(std::move(folder))) return true;
  if (st.st_nlink < 2) return false;
  if (!state.files) {
    state.files.emplace();
    for (const ShutFolder& shut_folder : state.folders) gather_files(shut_folder.fd.get(), *state.files, 0);
  }
  return state.files->count(id_of(st)) > 0;
}

}  // namespace

void shut_folders(const std::vector<std::filesystem::path>& folders) {
  Shut& state = shut();
  for (const auto& folder : folders) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) continue;
      throw EngineError("cannot look at the program's folder " + folder.string() + ": " + errno_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      throw EngineError("cannot look at the program's folder " + folder.string() + ": " + errno_text(errno));
    }
    state.folders.push_back(ShutFolder{std::move(fd), id_of(st)});
  }
  state.files.reset();
}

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
  if (is_shut_file(out.fd.get(), st)) {
    out.status = ConfinedOpen::kProgramFile;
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
