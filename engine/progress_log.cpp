/*
 * Appends one JSON line per distinct progress step to the progress file and reports whether the
 * run may go on, so every report also serves as a stop check.
 */
#include "progress_log.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "cancellation.h"

namespace yelt::engine {

// "a" appends; the glibc "e" flag opens the file close-on-exec.
ProgressLog::ProgressLog(const std::filesystem::path& file) { file_ = std::fopen(file.c_str(), "ae"); }

ProgressLog::~ProgressLog() {
  if (file_) std::fclose(file_);
}

bool ProgressLog::report(double percent, const std::string& message) {
  if (stop_requested()) return false;
  // A value that is not finite counts as 0, and any value is held to 0 through 100 and rounded
  // down: 42.9 writes 42 and 150 writes 100.
  const double clamped = std::clamp(std::isfinite(percent) ? percent : 0.0, 0.0, 100.0);
  const long whole = std::lround(std::floor(clamped));
  // The first report always writes, since last_percent_ starts at -1.
  if (file_ && (whole != last_percent_ || message != last_message_)) {
    last_percent_ = whole;
    last_message_ = message;
    const nlohmann::json line = {{"percent", whole}, {"message", message}};
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
  }
  // Checked again after writing, so a stop requested meanwhile is answered at once.
  return !stop_requested();
}

ProgressFn ProgressLog::callback() {
  // The callback holds this log, so it must not be called after the log is destroyed.
  return [this](double percent, const std::string& message) { return report(percent, message); };
}

}  // namespace yelt::engine
