// The per-user application data folder: $XDG_DATA_HOME/com.yelt.converter,
// else ~/.local/share/com.yelt.converter.
#pragma once

#include <string>

#include "common/result.h"

namespace yelt {

inline constexpr const char* kAppIdentifier = "com.yelt.converter";

Result<std::string> resolve_app_data_dir();

}  // namespace yelt
