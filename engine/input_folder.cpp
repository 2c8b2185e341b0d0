/*
 * Pins one folder descriptor per run and opens input files beneath it. hold_input_folder must run
 * first. It opens the input's folder, or a folder input itself without following a link, and
 * checks it against the host's device and inode when they are given. It then stores the descriptor
 * under a normalised path key in a process-wide slot. dup_held_folder hands out copies of that
 * descriptor only to callers naming the same key, and open_input_file turns each outcome of a
 * confined open into an EngineError message.
 */
#include "input_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.h"
#include "common/unique_fd.h"
#include "engine_error.h"

namespace yelt::engine {
namespace fs = std::filesystem;

namespace {

struct HeldFolder {
  fs::path key;
  UniqueFd fd;
};

// A function-local static, so the slot exists from first use; each hold_input_folder call replaces
// what it holds.
HeldFolder& held() {
  static HeldFolder folder;
  return folder;
}

// One spelling per folder: absolute, normal, without a trailing separator.
fs::path folder_key(const fs::path& folder) {
  std::error_code ec;
  fs::path key = fs::absolute(folder, ec).lexically_normal();
  // Example: "a/b/" becomes "/cwd/a/b/" with an empty filename, so the parent step drops the
  // separator and gives "/cwd/a/b"; the root "/" has no relative path and stays as it is.
  if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
  return key;
}

}  // namespace

fs::path input_folder_of(const fs::path& input) {
  // Examples: "d/f.glb" gives "d", "d/sub/" gives "d", and a bare "f.glb" gives ".".
  const fs::path named = input.has_filename() ? input : input.parent_path();
  return named.has_parent_path() ? named.parent_path() : fs::path(".");
}

void hold_input_folder(const fs::path& input, const std::optional<FolderIdentity>& identity) {
  const fs::path folder = input_folder_of(input);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    // ENOENT or ENOTDIR means a component of the path is gone or is not a folder, so it is
    // reported as a missing input.
    if (errno == ENOENT || errno == ENOTDIR) throw EngineError("input does not exist: " + input.string());
    throw EngineError("cannot open the input's folder: " + errno_text(errno));
  }
  const auto is_checked = [&](int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) throw EngineError("cannot read the input's folder: " + errno_text(errno));
    return static_cast<uint64_t>(st.st_dev) == identity->device && static_cast<uint64_t>(st.st_ino) == identity->inode;
  };
  // A folder input is read from beneath itself, never from the folder above
  // it: a link inside it that climbs to a folder beside it leads nowhere.
  const fs::path named = input.has_filename() ? input : input.parent_path();
  // Succeeds only when the input names a real folder; for a regular file or a link it fails, and
  // the holding folder is kept instead.
  UniqueFd own(::openat(fd.get(), named.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (own) {
    // Pinned as the folder itself, or (by hosts of before) as the folder above it.
    if (identity && !is_checked(own.get()) && !is_checked(fd.get())) {
      throw EngineError("the input's folder is no longer the folder that was checked");
    }
    held() = HeldFolder{folder_key(named), std::move(own)};
    return;
  }
  if (identity && !is_checked(fd.get())) throw EngineError("the input's folder is no longer the folder that was checked");
  held() = HeldFolder{folder_key(folder), std::move(fd)};
}

int dup_held_folder(const fs::path& folder) {
  const HeldFolder& h = held();
  if (!h.fd || folder_key(folder) != h.key) return -1;
  return ::fcntl(h.fd.get(), F_DUPFD_CLOEXEC, 0);
}

ConfinedFile open_input_file(const fs::path& path) {
  const fs::path named = path.has_filename() ? path : path.parent_path();
  ConfinedFile file = ConfinedFolder(input_folder_of(path)).open(named.filename().string());
  const std::string name = named.filename().string();
  switch (file.status) {
    case ConfinedOpen::kOpened: return file;
    case ConfinedOpen::kOutside: throw EngineError("input " + name + " lies outside the input's folder and is not read");
    case ConfinedOpen::kProgramFile:
      throw EngineError("input " + name + " is one of this program's own files and is not read");
    case ConfinedOpen::kMissing: throw EngineError("input does not exist: " + path.string());
    case ConfinedOpen::kNotAFile: throw EngineError("input is not a file: " + path.string());
    case ConfinedOpen::kFailed: break;
  }
  throw EngineError("cannot open input " + path.string() + ": " + file.reason);
}

std::string read_input_file(const fs::path& path) {
  const ConfinedFile file = open_input_file(path);
  return read_confined(file, file.size, path.filename().string());
}

}  // namespace yelt::engine
