#include "common/operational_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <span>

#include "common/hex_text.h"
#include "common/utf8.h"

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

// Control bytes reach a terminal as commands (colours, titles, a bell, the
// cursor): line breaks become spaces, every other one (C0, DEL, and C1 as
// UTF-8 writes it) is shown as \xNN, and so is every byte that is no UTF-8,
// which a terminal may take as a C1 control of its own (0x9b starts a command).
std::string printable_line(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  const auto escape = [&](std::string_view bytes) {
    for (const char b : bytes) {
      const auto c = static_cast<uint8_t>(b);
      line += "\\x" + hex_encode(std::span<const uint8_t>(&c, 1));
    }
  };
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    const size_t n = c < 0x80 ? 1 : utf8_sequence_length(text, i);
    if (c == '\n' || c == '\r') {
      line += ' ';
    } else if (c < 0x20 || c == 0x7f || n == 0) {
      escape(text.substr(i, 1));
    } else if (c == 0xc2 && static_cast<uint8_t>(text[i + 1]) <= 0x9f) {
      escape(text.substr(i, 2));
    } else {
      line.append(text.substr(i, n));
    }
    i += n == 0 ? 1 : n;
  }
  return line;
}

}  // namespace

void log_line(std::string_view text) {
  std::string line = printable_line(text);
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
