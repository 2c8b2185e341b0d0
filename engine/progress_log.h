// The engine's "progress.ndjson": one {"message","percent"} object per line,
// appended and flushed so the host's poll always sees whole lines.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "engine_error.h"

namespace yelt::engine {

class ProgressLog {
 public:
  // A file that cannot be opened only loses the progress lines.
  explicit ProgressLog(const std::filesystem::path& file);
  ~ProgressLog();
  ProgressLog(const ProgressLog&) = delete;
  ProgressLog& operator=(const ProgressLog&) = delete;

  // Writes a line when the whole percent or the message changed; answers false
  // once a stop was requested.
  bool report(double percent, const std::string& message);
  ProgressFn callback();

 private:
  std::FILE* file_ = nullptr;
  long last_percent_ = -1;
  std::string last_message_;
};

}  // namespace yelt::engine
