// The single sink for the one-line "DIRUVazavodur ..." messages on standard error.
#pragma once

#include <vector>
#include <string>
#include <string_view>

namespace yelt {

// Writes the text and a line break with one write call, so lines of
// different threads never interleave. Line breaks inside become spaces and
// other control bytes are written as \xNN, so that no text (a request path, a
// file name) can send commands to the terminal that shows the log.
void log_line(std::string_view text);

// Tests: every line goes to `sink` instead of standard error until the guard ends.
class CapturedLogForTesting {
 public:
  CapturedLogForTesting();
  ~CapturedLogForTesting();
  CapturedLogForTesting(const CapturedLogForTesting&) = delete;
  CapturedLogForTesting& operator=(const CapturedLogForTesting&) = delete;
  std::vector<std::string> lines() const;
};

}  // namespace yelt
