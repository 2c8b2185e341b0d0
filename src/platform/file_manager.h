// Shows a file in the desktop's file manager, selected: the file manager's
// ShowItems call over D-Bus, else its folder opened with xdg-open.
#pragma once

#include <string>

#include "common/result.h"

namespace yelt {

// Does not wait for the file manager. Fails only when nothing could be started.
Status reveal_in_file_manager(const std::string& path);

}  // namespace yelt
