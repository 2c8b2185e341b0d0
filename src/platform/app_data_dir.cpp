#include "platform/app_data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace yelt {

Result<std::string> resolve_app_data_dir() {
  namespace fs = std::filesystem;
  // Relative values of XDG_DATA_HOME are invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    // Normal, as the data folder's check takes it: the database and the
    // workspace are then opened by the very path that was checked.
    return (fs::path(xdg) / kAppIdentifier).lexically_normal().string();
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return fail("no home directory");
  }
  return (fs::path(home) / ".local" / "share" / kAppIdentifier).lexically_normal().string();
}

}  // namespace yelt
