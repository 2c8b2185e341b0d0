// The per-user folders of the program: its data folder
// ($XDG_DATA_HOME/com.yelt.converter, else ~/.local/share/com.yelt.converter),
// the web view's cache folder and the login service's state folder.
#pragma once

#include <string>

#include "common/result.h"

namespace yelt {

inline constexpr const char* kAppIdentifier = "com.yelt.converter";

inline constexpr const char* kLoginServiceName = "yelt-login-service";

Result<std::string> resolve_app_data_dir();
// $XDG_CACHE_HOME/com.yelt.converter, else ~/.cache/com.yelt.converter: where
// the window's web view keeps its cache.
Result<std::string> resolve_app_cache_dir();
// The folder in it where the window's web view keeps its cache: the window
// takes it from here, so that it is the folder no agent's job may read.
Result<std::string> resolve_webview_cache_dir();
// $XDG_STATE_HOME/yelt-login-service, else ~/.local/state/yelt-login-service:
// where the login service keeps its session database unless told otherwise.
Result<std::string> resolve_login_service_state_dir();

}  // namespace yelt
