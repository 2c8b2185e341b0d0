#include "platform/private_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <climits>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/errno_text.h"
#include "platform/app_data_dir.h"

namespace yelt {
namespace {

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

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
  if ((st.st_mode & 077) != 0) return shown + " is open to other users (mode " + mode_text(st.st_mode) + ")";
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
    return shown + " can be changed by other users (mode " + mode_text(st.st_mode) + "); run: chmod go-w '" + shown +
           "'";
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
  std::vector<std::string> folders = {data_dir, private_runtime_dir()};
  for (auto folder : {resolve_app_cache_dir(), resolve_login_service_state_dir()}) {
    if (folder) folders.push_back(std::move(*folder));
  }
  return folders;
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

namespace {

// Only we and root may change what a name in this folder stands for. Others
// may write in it only when the sticky bit keeps them off names not theirs.
std::optional<std::string> untrusted_container(const std::string& shown, const std::string& entry,
                                               const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return shown + " belongs to " + user_named(st.st_uid) + ", who could put another folder in place of " + entry +
           "; choose a data folder in a folder of your own";
  }
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return shown + " can be changed by other users (mode " + mode_text(st.st_mode) +
           "), who could put another folder in place of " + entry + "; run: chmod go-w '" + shown + "'";
  }
  return std::nullopt;
}

std::vector<std::string> path_parts(const std::string& path) {
  std::vector<std::string> parts;
  for (const auto& part : std::filesystem::path(path)) {
    const std::string name = part.string();
    if (!name.empty() && name != "/" && name != ".") parts.push_back(name);
  }
  return parts;
}

constexpr int kLinkLimit = 40;

}  // namespace

Result<UniqueFd> open_data_folder(const std::string& path, const std::string& shown, const std::string& own_name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // ".." steps are taken as written, before the walk: the folder checked is
  // the one the normal path names, and every folder on that way is checked.
  // Walked by name, "x/.." would pass through x, whose owner could later put
  // a link in its place for every open that goes through it again.
  const fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), ec).lexically_normal();
  if (ec) return fail(shown + ": " + ec.message());
  // Each name is looked up in a folder held open and checked first, so what a
  // name stands for cannot change between the look and the use; the path is
  // then the same folder for everyone who opens it by name later (the
  // database library does).
  // Folders on the way are held for lookups only (O_PATH): one the user may
  // pass through but not list, as a 0711 home, is no reason to refuse.
  constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  UniqueFd dir(::open("/", kWalkFlags));
  if (!dir) return fail(shown + ": " + errno_text(errno));
  fs::path walked = "/";
  std::vector<std::string> rest = path_parts(absolute.string());
  std::reverse(rest.begin(), rest.end());  // taken from the back
  int links = 0;
  bool linked = false;  // the data folder's own name is a link
  while (!rest.empty()) {
    const std::string name = rest.back();
    rest.pop_back();
    const bool last = rest.empty();
    struct stat held {};
    if (::fstat(dir.get(), &held) != 0) return fail(walked.string() + ": " + errno_text(errno));
    // A ".." a link leads to is looked up like any name: later opens pass
    // through this folder again by name.
    const fs::path entry = name == ".." ? walked.parent_path() : walked / name;
    if (auto why = untrusted_container(walked.string(), entry.string(), held)) return fail(*why);
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail(entry.string() + ": " + errno_text(errno));
      // Missing: ours alone when it is the data folder, as usual above it.
      if (::mkdirat(dir.get(), name.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) {
        return fail(entry.string() + ": " + errno_text(errno));
      }
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(entry.string() + ": " + errno_text(errno));
      }
    }
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return fail(entry.string() + " is a link made by " + user_named(st.st_uid) +
                    ", not by you; remove it and start again");
      }
      if (++links > kLinkLimit) return fail(shown + ": " + errno_text(ELOOP));
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size() - 1);
      if (n < 0) return fail(entry.string() + ": " + errno_text(errno));
      const std::string text(target.data(), static_cast<size_t>(n));
      const auto parts = path_parts(text);
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_back(*it);
      if (!text.empty() && text[0] == '/') {
        dir.reset(::open("/", kWalkFlags));
        if (!dir) return fail(shown + ": " + errno_text(errno));
        walked = "/";
      }
      if (last) linked = true;
      if (rest.empty()) {
        // A link to "/" or "." names the folder it stands in.
        rest.push_back(".");
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fail(entry.string() + " is not a folder; move it away");
    UniqueFd next(::openat(dir.get(), name.c_str(), kWalkFlags | O_NOFOLLOW));
    if (!next) return fail(entry.string() + ": " + errno_text(errno));
    dir = std::move(next);
    walked = name == ".." ? walked.parent_path() : name == "." ? walked : walked / name;
  }
  // The data folder itself, opened again through the descriptor held: the same folder, now usable.
  dir.reset(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(shown + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail(shown + ": " + errno_text(errno));
  if (auto why = owned_refusal(shown, st)) return fail(*why);
  // The folder under the program's own name is the program's: others lose
  // what an earlier umask gave them. One the user linked elsewhere is left as chosen.
  if (!linked && walked.filename() == own_name && (st.st_mode & 077) != 0) {
    if (::fchmod(dir.get(), st.st_mode & 07700) != 0) return fail(shown + ": " + errno_text(errno));
  }
  return dir;
}

Result<UniqueFd> open_owned_child_dir(int parent_fd, const std::string& name, bool create, const std::string& shown) {
  return open_checked_dir(parent_fd, name, create, shown, owned_refusal, 0700);
}

std::optional<std::string> foreign_private_dir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return std::nullopt;
  return refusal(path, st);
}

}  // namespace yelt
