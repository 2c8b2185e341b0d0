#include "common/operational_log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace yelt {
namespace {

std::mutex g_mutex;
bool g_capturing = false;
std::vector<std::string> g_captured;

void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

void log_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::lock_guard lock(g_mutex);
  if (g_capturing) {
    g_captured.push_back(line);
    return;
  }
  line += '\n';
  write_all(STDERR_FILENO, line);
}

CapturedLogForTesting::CapturedLogForTesting() {
  std::lock_guard lock(g_mutex);
  g_capturing = true;
  g_captured.clear();
}

CapturedLogForTesting::~CapturedLogForTesting() {
  std::lock_guard lock(g_mutex);
  g_capturing = false;
  g_captured.clear();
}

std::vector<std::string> CapturedLogForTesting::lines() const {
  std::lock_guard lock(g_mutex);
  return g_captured;
}

}  // namespace yelt
