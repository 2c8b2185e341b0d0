/*
 * Reads process facts from Linux /proc: whether a pid is alive and not a zombie, its peak resident
 * memory, and its live children across all its threads.
 */
#include "support/process_state.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace yelt::testing {

bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return false;
  // The state follows the command name, which may itself hold ")".
  const auto close = line.rfind(')');
  // Example: in "42 (a) b) S 1" the last ')' comes just before " S", so the state letter sits two
  // characters after it; Z (zombie) and X (dead) count as not running.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

size_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // VmHWM is given in kB, so "1234 kB" gives 1263616 bytes; stoull skips the leading spaces.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // "VmHWM:   1234 kB"
  }
  return 0;
}

std::vector<pid_t> child_processes(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  // Each thread keeps its own children list, so every task is read; an unreadable task directory
  // ends the walk with the children found so far.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream list(it->path() / "children");
    for (pid_t child; list >> child;) {
      if (process_running(child)) children.push_back(child);
    }
  }
  return children;
}

}  // namespace yelt::testing
