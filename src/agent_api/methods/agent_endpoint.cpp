/*
 * Works out where the agent's private folder, socket and pairing folder sit, and opens such
 * folders as descriptors that PrivateDir owns. open_path opens the parent by path, then creates or
 * opens the last part through open_checked_dir, which refuses a link, a non-folder, another owner
 * or any group or other permission bits. open_child runs the same checks relative to an already
 * open folder, so each level below the top is reached by descriptor rather than by re-reading a
 * path. A moved-from PrivateDir holds -1 and closes nothing.
 */
#include "agent_api/methods/agent_endpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace yelt {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Opens a folder by name relative to `parent_fd` without following a link
// and checks that only we can use it.
Result<int> open_checked_dir(int parent_fd, const std::string& name, bool create) {
  // An existing entry is accepted here; the open and the checks below decide whether it can be
  // used. The umask can only narrow the 0700 mode.
  if (create && ::mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errno_text(errno));
  }
  // O_NOFOLLOW makes a link at the last part fail with ELOOP, and O_DIRECTORY makes a plain file
  // fail with ENOTDIR; both get the same message.
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(name + " is not a folder");
    return fail(errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(name + " belongs to another user");
  }
  // 077 covers every group and other permission bit: mode 0750 fails here, 0700 passes.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return fail(name + " is open to other users");
  }
  return fd;
}

}  // namespace

std::string agent_private_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute runtime folder is used; an unset, empty or relative value falls through to
  // the temporary folder.
  if (runtime && runtime[0] == '/') return (std::filesystem::path(runtime) / "diruvazavodur").string();
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec || tmp.empty()) tmp = "/tmp";
  // Without a runtime folder the user id goes into the name, so users sharing the temporary folder
  // each get their own, e.g. suffix -1000 for user id 1000.
  return (tmp / ("diruvazavodur-" + std::to_string(::geteuid()))).string();
}

std::string agent_socket_path() { return (std::filesystem::path(agent_private_dir()) / kAgentSocketName).string(); }

std::string pairing_request_dir() { return (std::filesystem::path(agent_private_dir()) / "pairing").string(); }

// The source is left at -1 so its destructor closes nothing.
PrivateDir::PrivateDir(PrivateDir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    // The held descriptor is closed before taking the other's; self-move is excluded above.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PrivateDir::~PrivateDir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<PrivateDir> PrivateDir::open_agent_dir() { return open_path(agent_private_dir()); }

Result<PrivateDir> PrivateDir::open_path(const std::string& path) {
  const std::filesystem::path dir = path;
  // The parent (the runtime or temporary folder) is the system's; only our own folder is checked.
  const std::string parent = dir.parent_path().string();
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return fail(parent + ": " + errno_text(errno));
  auto fd = open_checked_dir(parent_fd, dir.filename().string(), true);
  ::close(parent_fd);
  if (!fd) return fail(dir.string() + ": " + fd.error());
  return PrivateDir(*fd);
}

Result<PrivateDir> PrivateDir::open_child(const std::string& name, bool create) const {
  auto fd = open_checked_dir(fd_, name, create);
  // The error text is passed on without the path prefix that open_path adds.
  if (!fd) return std::move(fd).take_error();
  return PrivateDir(*fd);
}

}  // namespace yelt
