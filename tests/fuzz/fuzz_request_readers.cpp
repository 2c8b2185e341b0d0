// The request readers: command arguments and agent values (as JSON text), the
// stored request text of a job and the stored session record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/persisted_session.h"
#include "common/json_io.h"
#include "jobs/store/request_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = yelt::parse_json(text)) {
    (void)yelt::read_conversion_request(*value);
    (void)yelt::read_export_request(*value);
    (void)yelt::read_batch_export_request(*value);
  }
  // What was stored reads back the same.
  if (auto stored = yelt::read_stored_conversion_request(text)) {
    const std::string written = yelt::write_stored_conversion_request(*stored);
    auto again = yelt::read_stored_conversion_request(written);
    if (!again || yelt::write_stored_conversion_request(*again) != written) std::abort();
  }
  if (auto session = yelt::parse_persisted_session(text)) {
    const std::string written = yelt::serialize_persisted_session(*session);
    auto again = yelt::parse_persisted_session(written);
    if (!again || yelt::serialize_persisted_session(*again) != written) std::abort();
  }
  return 0;
}
