/*
 * Small path helpers whose text forms go through to_valid_utf8, so any bytes can be shown, with
 * extension handling that looks only at the last name.
 */
#include "jobs/path_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/errno_text.h"
#include "common/utf8.h"

namespace yelt {
namespace fs = std::filesystem;

// Replaced bytes cannot be mapped back, so the text may not name the same file.
std::string path_text(const fs::path& path) { return to_valid_utf8(path.native()); }

bool is_regular_file_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string name_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // Only the last name is read, so a dot in a parent folder is ignored: "/a.b/c" gives "".
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

fs::path with_extension(const fs::path& path, const std::string& ext) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  // Example: "x.tar.gz" with "glb" gives "x.tar.glb".
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return path.parent_path() / (stem + "." + ext);
}

std::string absolute_path(const std::string& path) {
  const fs::path p(path);
  if (p.is_absolute()) return to_valid_utf8(path);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // If the working directory cannot be read, the path is joined to "." and stays relative.
  if (ec) cwd = ".";
  return path_text(cwd / p);
}

Status remove_existing_output(const fs::path& path) {
  struct stat st {};
  // lstat inspects a link itself. ENOTDIR, from a parent that is not a folder, counts as nothing
  // there.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail("inspect existing output " + path_text(path) + ": " + errno_text(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return fail("remove existing directory " + path_text(path) + ": " + ec.message());
    return {};
  }
  if (::unlink(path.c_str()) != 0) {
    return fail("remove existing output " + path_text(path) + ": " + errno_text(errno));
  }
  return {};
}

}  // namespace yelt
