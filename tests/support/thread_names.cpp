/*
 * Lists this process's thread names from each task's comm file under /proc/self/task, stopping
 * quietly at the first directory error.
 */
#include "support/thread_names.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace yelt::testing {

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

int threads_named(const std::string& name) {
  const auto names = thread_names();
  // A longer query is cut to 15 bytes so it matches the stored name.
  return static_cast<int>(std::count(names.begin(), names.end(), name.substr(0, 15)));
}

}  // namespace yelt::testing
