#include "jobs/path_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/utf8.h"

namespace yelt {
namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

std::string path_text(const fs::path& path) { return to_valid_utf8(path.native()); }

std::string absolute_path(const std::string& path) {
  const fs::path p(path);
  if (p.is_absolute()) return to_valid_utf8(path);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  return path_text(cwd / p);
}

Status remove_existing_output(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail("inspect existing output " + path_text(path) + ": " + os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return fail("remove existing directory " + path_text(path) + ": " + ec.message());
    return {};
  }
  if (::unlink(path.c_str()) != 0) {
    return fail("remove existing output " + path_text(path) + ": " + os_error(errno));
  }
  return {};
}

}  // namespace yelt
