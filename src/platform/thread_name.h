// Names the calling thread as tools (top, gdb, /proc) show it.
#pragma once

#include <string_view>

namespace yelt {

// Linux keeps at most 15 bytes of a thread name: longer names are cut.
void set_current_thread_name(std::string_view name);

}  // namespace yelt
