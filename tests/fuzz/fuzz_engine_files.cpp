// The engine's files as the job thread reads them: "progress.ndjson" lines and
// "result.json".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_io.h"
#include "jobs/runs/engine_progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)yelt::last_progress_line(text);
  // The summary is always an object that reads back, whatever the engine wrote.
  const auto summary = yelt::parse_json(yelt::summarize_engine_result(text, size, 1));
  if (!summary || !summary->is_object() || (*summary)["success"] != true || (*summary)["size_bytes"] != size) {
    std::abort();
  }
  return 0;
}
