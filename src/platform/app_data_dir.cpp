#include "platform/app_data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace yelt {
namespace {

// `name` in the folder an XDG base variable names, else in its usual place
// under the home folder.
Result<std::string> user_folder(const char* xdg_variable, const char* under_home, const char* name) {
  namespace fs = std::filesystem;
  // Relative values of the XDG variables are invalid and must be ignored.
  if (const char* xdg = std::getenv(xdg_variable); xdg && *xdg && fs::path(xdg).is_absolute()) {
    // Normal, as the data folder's check takes it: the database and the
    // workspace are then opened by the very path that was checked.
    return (fs::path(xdg) / name).lexically_normal().string();
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return fail("no home directory");
  }
  return (fs::path(home) / under_home / name).lexically_normal().string();
}

}  // namespace

Result<std::string> resolve_app_data_dir() { return user_folder("XDG_DATA_HOME", ".local/share", kAppIdentifier); }

Result<std::string> resolve_app_cache_dir() { return user_folder("XDG_CACHE_HOME", ".cache", kAppIdentifier); }

Result<std::string> resolve_webview_cache_dir() {
  YELT_TRY(const std::string cache, resolve_app_cache_dir());
  return cache + "/webview";
}

Result<std::string> resolve_login_service_state_dir() {
  return user_folder("XDG_STATE_HOME", ".local/state", kLoginServiceName);
}

}  // namespace yelt
