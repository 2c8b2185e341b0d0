#include "platform/private_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/errno_text.h"

namespace yelt {
namespace {

std::string user_named(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  std::string who;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name) {
    who = std::string("user ") + found->pw_name + " ";
  }
  return who + "(uid " + std::to_string(uid) + ")";
}

// Why a folder with these attributes cannot be ours; empty when it can.
std::optional<std::string> refusal(const std::string& shown, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return shown + " is a link held by " + user_named(st.st_uid);
  if (!S_ISDIR(st.st_mode)) return shown + " is not a folder; it is held by " + user_named(st.st_uid);
  if (st.st_uid != ::geteuid()) return shown + " is held by another user: " + user_named(st.st_uid);
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return shown + " is open to other users (mode " + mode + ")";
  }
  return std::nullopt;
}

// Why a folder that others may read but must not change cannot be trusted,
// with what to do about it; empty when it can.
std::optional<std::string> owned_refusal(const std::string& shown, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return shown + " is a link; replace it with a folder of your own";
  if (!S_ISDIR(st.st_mode)) return shown + " is not a folder; move it away";
  if (st.st_uid != ::geteuid()) {
    return shown + " belongs to " + user_named(st.st_uid) + ", not to you; move it away and start again";
  }
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return shown + " can be changed by other users (mode " + mode + "); run: chmod go-w '" + shown + "'";
  }
  return std::nullopt;
}

using Refusal = std::optional<std::string> (*)(const std::string& shown, const struct stat& st);

// Opens a folder by name relative to `parent_fd` without following a link
// and checks it with `refuse`. Errors name the folder as `shown`.
Result<UniqueFd> open_checked_dir(int parent_fd, const std::string& name, bool create, const std::string& shown,
                                  Refusal refuse = refusal, mode_t mode = 0700) {
  if (create && ::mkdirat(parent_fd, name.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(shown + ": " + errno_text(errno));
  }
  UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (auto why = refuse(shown, st)) return fail(*why);
    }
    return fail(shown + ": " + errno_text(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(shown + ": " + errno_text(errno));
  if (auto why = refuse(shown, st)) return fail(*why);
  return fd;
}

}  // namespace

std::string private_runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return (std::filesystem::path(runtime) / "diruvazavodur").string();
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec || tmp.empty()) tmp = "/tmp";
  return (tmp / ("diruvazavodur-" + std::to_string(::geteuid()))).string();
}

std::vector<std::string> program_private_folders(const std::string& data_dir) {
  return {data_dir, private_runtime_dir()};
}

Result<PrivateDir> PrivateDir::open_runtime_dir() { return open_path(private_runtime_dir()); }

Result<PrivateDir> PrivateDir::open_path(const std::string& path) {
  const std::filesystem::path dir = path;
  // The parent (the runtime or temporary folder) is the system's; only our own folder is checked.
  const std::string parent = dir.parent_path().string();
  const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return fail(parent + ": " + errno_text(errno));
  YELT_TRY(auto fd, open_checked_dir(parent_fd.get(), dir.filename().string(), true, dir.string()));
  return PrivateDir(std::move(fd));
}

Result<PrivateDir> PrivateDir::open_child(const std::string& name, bool create) const {
  YELT_TRY(auto fd, open_checked_dir(fd_.get(), name, create, name));
  return PrivateDir(std::move(fd));
}

Result<UniqueFd> open_owned_dir(const std::string& path, const std::string& shown) {
  // The folder's own place is the user's choice (it may well be a link the
  // user made); the folder reached is what must be ours.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(shown + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(shown + ": " + errno_text(errno));
  if (auto why = owned_refusal(shown, st)) return fail(*why);
  return fd;
}

Result<UniqueFd> open_owned_child_dir(int parent_fd, const std::string& name, bool create, const std::string& shown) {
  return open_checked_dir(parent_fd, name, create, shown, owned_refusal, 0777);
}

std::optional<std::string> foreign_private_dir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return std::nullopt;
  return refusal(path, st);
}

}  // namespace yelt
