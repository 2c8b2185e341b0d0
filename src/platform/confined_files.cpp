#include "platform/confined_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_text.h"

namespace yelt {

Result<UniqueFd> open_dir_beneath(int root_fd, const std::filesystem::path& relative) {
  const std::string path = relative.empty() ? "." : relative.string();
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EINTR && errno != EAGAIN) return fail(path + ": " + errno_text(errno));
  }
}

Result<std::vector<std::string>> list_dir_names(int dir_fd) {
  // A directory stream of its own: the caller's descriptor keeps its offset.
  UniqueFd own(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return fail(errno_text(errno));
  DIR* dir = ::fdopendir(own.get());
  if (!dir) return fail(errno_text(errno));
  own.release();
  std::vector<std::string> names;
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
  Status first_failure;
  for (const auto& child : *names) {
    if (auto removed = remove_tree_at(sub.get(), child); !removed && first_failure) {
      first_failure = fail(name + "/" + removed.error());
    }
  }
  if (!first_failure) return first_failure;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fail(name + ": " + errno_text(errno));
  }
  return {};
}

Status remove_beneath(int root_fd, const std::filesystem::path& relative) {
  const std::string name = relative.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(relative.string() + ": not inside the folder");
  YELT_TRY(UniqueFd parent, open_dir_beneath(root_fd, relative.parent_path()));
  return remove_tree_at(parent.get(), name);
}

}  // namespace yelt
