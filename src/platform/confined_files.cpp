/*
 * Implements the folder-confined operations with openat2 and the *at system calls: each helper
 * takes an open directory descriptor, resolves names from it and refuses links. Pinning records a
 * folder's path with its device and inode, so open_pinned_folder can later tell whether another
 * folder now stands there; the input pins build on pin_folder_of and entry_id_at. Removal recurses
 * through remove_tree_at, which lists each folder on a descriptor of its own before removing it.
 */
#include "platform/confined_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.h"
#include "platform/openat2.h"

namespace yelt {

Result<UniqueFd> open_dir_beneath(int root_fd, const std::filesystem::path& relative) {
  // An empty path becomes ".", so the root itself is reopened and the caller gets a descriptor of
  // its own.
  const std::string path = relative.empty() ? "." : relative.string();
  const int fd = openat2_fd(root_fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, kResolveConfined);
  if (fd < 0) return fail(path + ": " + errno_text(errno));
  return UniqueFd(fd);
}

Result<UniqueFd> make_dirs_beneath(int root_fd, const std::filesystem::path& relative, mode_t mode) {
  // Starts from a fresh descriptor of the root and replaces it step by step, so each folder is
  // opened from the one above it and reset closes the previous one.
  YELT_TRY(UniqueFd dir, open_dir_beneath(root_fd, ""));
  std::filesystem::path walked;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    walked /= part;
    // An absolute path yields "/" as its first part and is refused like "..": for "a/../b" the
    // error names "a/..".
    if (name == ".." || name == "/") return fail(walked.string() + ": not inside the folder");
    // EEXIST is tolerated so existing folders are reused; whether that entry really is a folder is
    // left to the open below.
    if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return fail(walked.string() + ": " + errno_text(errno));
    }
    // Whatever stands there now is opened only when it is a folder and no link.
    const int next =
        openat2_fd(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, kResolveConfined);
    if (next < 0) return fail(walked.string() + ": " + errno_text(errno));
    dir.reset(next);
  }
  return dir;
}

Result<UniqueFd> open_pinned_folder(const PinnedFolder& folder) {
  // An absolute path with no link anywhere on it, as the grant saw it.
  const int fd = openat2_fd(AT_FDCWD, folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                            RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd < 0) return fail(folder.path.string() + ": " + errno_text(errno));
  UniqueFd dir(fd);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail(folder.path.string() + ": " + errno_text(errno));
  // A folder created anew at the same path since pinning opens fine but differs in inode, so it is
  // refused.
  if (st.st_dev != folder.device || st.st_ino != folder.inode) {
    return fail(folder.path.string() + ": no longer the folder that was granted");
  }
  return dir;
}

Result<PinnedFolder> pin_folder_of(const std::filesystem::path& entry) {
  const std::filesystem::path folder = entry.parent_path();
  const std::string name = entry.filename().string();
  // A path ending in a slash has an empty filename, and "/x/.." names no entry inside its folder,
  // so both are refused.
  if (!entry.is_absolute() || name.empty() || name == "." || name == "..") return fail(entry.string() + ": not a full path");
  const int fd = openat2_fd(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                            RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd < 0) return fail(folder.string() + ": " + errno_text(errno));
  const UniqueFd dir(fd);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail(folder.string() + ": " + errno_text(errno));
  struct stat at {};
  // The entry is looked at without following it, so a link at the end is reported rather than its
  // target.
  if (::fstatat(dir.get(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) return fail(entry.string() + ": " + errno_text(errno));
  if (S_ISLNK(at.st_mode)) return fail(entry.string() + ": a link");
  return PinnedFolder{folder, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<PinnedFolder> pin_input_folder(const std::filesystem::path& entry) {
  YELT_TRY(const PinnedFolder holder, pin_folder_of(entry));
  YELT_TRY(const UniqueFd dir, open_pinned_folder(holder));
  const auto id = entry_id_at(dir.get(), entry.filename().string());
  if (!id) return fail(entry.string() + ": " + errno_text(errno));
  // A file input is pinned by the folder holding it; a folder input is pinned by its own device
  // and inode, taken without following a link.
  if (!id->is_dir) return holder;
  return PinnedFolder{entry, id->device, id->inode};
}

Result<PinnedFolder> pin_input_folder_beneath(int root_fd, const PinnedFolder& root, const std::filesystem::path& entry) {
  // For root /a and entry /a/b/c the relative path is b/c, so folder b is opened beneath the root
  // and c looked at; /x gives ../x and is refused, and /a gives "." and returns the root.
  const std::filesystem::path relative = entry.lexically_relative(root.path);
  if (relative.empty() || *relative.begin() == "..") return fail(entry.string() + ": not beneath " + root.path.string());
  if (relative == ".") return root;
  const std::string name = relative.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(entry.string() + ": not a full path");
  YELT_TRY(const UniqueFd dir, open_dir_beneath(root_fd, relative.parent_path()));
  struct stat at {};
  if (::fstatat(dir.get(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) return fail(entry.string() + ": " + errno_text(errno));
  if (S_ISLNK(at.st_mode)) return fail(entry.string() + ": a link");
  if (S_ISDIR(at.st_mode)) return PinnedFolder{entry, static_cast<uint64_t>(at.st_dev), static_cast<uint64_t>(at.st_ino)};
  struct stat st {};
  // A non-folder entry pins the folder that holds it, identified through the descriptor opened
  // beneath the root.
  if (::fstat(dir.get(), &st) != 0) return fail(entry.parent_path().string() + ": " + errno_text(errno));
  return PinnedFolder{entry.parent_path(), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<UniqueFd> create_file_at(int dir_fd, const std::string& name, mode_t mode) {
  // O_CREAT with O_EXCL fails on any existing name, a dangling link included.
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(errno_text(errno));
  return fd;
}

std::optional<EntryId> entry_id_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return EntryId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), S_ISDIR(st.st_mode)};
}

int rename_no_replace_at(int dir_fd, const std::string& from, const std::string& to) {
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Errors other than EINVAL, EEXIST among them, are returned as they are.
  if (errno != EINVAL) return errno;
  // Some file systems (FUSE mounts such as removable NTFS drives) lack the
  // flag: test for the target, then rename plainly.
  if (entry_id_at(dir_fd, to)) return EEXIST;
  return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0 ? 0 : errno;
}

Result<std::vector<std::string>> list_dir_names(int dir_fd) {
  // A directory stream of its own: the caller's descriptor keeps its offset.
  UniqueFd own(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return fail(errno_text(errno));
  DIR* dir = ::fdopendir(own.get());
  if (!dir) return fail(errno_text(errno));
  // The stream now owns the descriptor and closedir closes it, so the UniqueFd must let go of it.
  own.release();
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; errno, cleared before each call, tells
  // the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(errno_text(err));
  return names;
}

Status remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st {};
  // A missing entry counts as already removed.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status() : Status(fail(name + ": " + errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(name + ": " + errno_text(errno));
    return {};
  }
  // A folder swapped for a link since the look is refused here, not followed.
  UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return fail(name + ": " + errno_text(errno));
  auto names = list_dir_names(sub.get());
  if (!names) return fail(name + ": " + names.error());
  // Stays a success until the first child fails; later failures are not recorded, but every child
  // is still tried.
  Status first_failure;
  for (const auto& child : *names) {
    if (auto removed = remove_tree_at(sub.get(), child); !removed && first_failure) {
      first_failure = fail(name + "/" + removed.error());
    }
  }
  // A folder with children left in it cannot be removed, so the first failure is returned instead.
  if (!first_failure) return first_failure;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fail(name + ": " + errno_text(errno));
  }
  return {};
}

Status remove_beneath(int root_fd, const std::filesystem::path& relative) {
  const std::string name = relative.filename().string();
  // An empty name, "." or ".." would aim the removal at the root or above it, so only a named
  // entry below the root is accepted.
  if (name.empty() || name == "." || name == "..") return fail(relative.string() + ": not inside the folder");
  YELT_TRY(UniqueFd parent, open_dir_beneath(root_fd, relative.parent_path()));
  return remove_tree_at(parent.get(), name);
}

}  // namespace yelt
