/*
 * Builds job ids from the current Unix seconds and a process-wide atomic counter, recognises names
 * of that shape, and derives export and artifact ids from a job id. The counter is seeded lazily
 * on the first make_job_id call. Zero is its "unseeded" mark, and the test reset puts it back to
 * zero so the next id seeds again.
 */
#include "jobs/store/job_ids.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "common/clock.h"
#include "platform/system_random.h"

namespace yelt {
namespace {

std::atomic<uint64_t> g_counter{0};

// Four bytes read big-endian into 32 bits, with the low bit forced on so the seed is never zero.
// For example, bytes 00 00 00 00 give 0, which is returned as 1.
uint64_t fresh_seed() {
  std::array<uint8_t, 4> bytes{};
  if (!fill_random(bytes)) {
    // The random source practically never fails; the clock still keeps ids of
    // different runs apart.
    const auto ns = system_now().time_since_epoch().count();
    // Byte i takes bits 8i to 8i+7 of the nanosecond count, so the seed comes from its low four
    // bytes.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(ns >> (8 * i));
  }
  const uint32_t value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
                         uint32_t{bytes[3]};
  return uint64_t{value | 1u};
}

}  // namespace

std::string make_job_id() {
  // Zero can only mean unseeded, because fresh_seed never returns zero.
  if (g_counter.load(std::memory_order_acquire) == 0) {
    // The seed is ready before it is installed, so no caller can draw a value
    // from an unseeded counter; only one seed wins.
    uint64_t expected = 0;
    g_counter.compare_exchange_strong(expected, fresh_seed(), std::memory_order_acq_rel);
  }
  const int64_t seconds = unix_now();
  // fetch_add returns the value before the increment, so two ids made in the same second still
  // differ. With seed 7, they are "job-100-7" and then "job-100-8".
  const uint64_t value = g_counter.fetch_add(1, std::memory_order_acq_rel);
  return "job-" + std::to_string(seconds) + "-" + std::to_string(value);
}

bool is_job_id(const std::string& name) {
  constexpr std::string_view kPrefix = "job-";
  if (name.rfind(kPrefix, 0) != 0) return false;
  const std::string_view rest = std::string_view(name).substr(kPrefix.size());
  const size_t dash = rest.find('-');
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // For "job-12-3-4", rest is "12-3-4" and the first dash splits it into "12" and "3-4". The
  // second part holds a dash, so the name is refused. "job-12-" is refused for its empty second
  // part.
  return dash != std::string_view::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

std::string export_id_from_job_id(const std::string& job_id) {
  static const std::string from = "job-";
  static const std::string to = "export-";
  std::string out;
  size_t pos = 0;
  for (;;) {
    // Every occurrence is replaced, not only the leading one: "job-5-9" becomes "export-5-9".
    const size_t hit = job_id.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(job_id, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(job_id, pos, std::string::npos);
  return out;
}

std::string artifact_id_for_job(const std::string& job_id) { return "artifact-" + job_id; }

void reset_job_id_counter_for_testing() { g_counter.store(0); }

}  // namespace yelt
