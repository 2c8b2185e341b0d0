// The names of this process's threads, as the system keeps them.
#pragma once

#include <string>
#include <vector>

namespace yelt::testing {

std::vector<std::string> thread_names();

// How many threads carry `name`, cut to the 15 bytes Linux keeps.
int threads_named(const std::string& name);

}  // namespace yelt::testing
