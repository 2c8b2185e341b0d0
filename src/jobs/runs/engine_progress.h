// Turning the engine's files into job data: its progress lines while it runs
// and its result record once it succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite_db.h"

namespace yelt {

inline constexpr size_t kProgressWindowBytes = 65536;

struct ProgressLine {
  double percent = 0;
  std::string message;
};

// The newest complete line of a progress text; none when no line parses.
std::optional<ProgressLine> last_progress_line(std::string_view text);

// Reads the tail of "progress.ndjson" beside the staged output and writes the
// newest percent and message into the job row when they changed.
void poll_engine_progress(Database& db, const std::string& job_id, const std::string& staged_output);

// The result record of a successful job: the engine's object (or a fallback)
// with success, sizes and counts set.
std::string summarize_engine_result(std::string_view result_text, uint64_t size_bytes, uint64_t tile_count);

}  // namespace yelt
