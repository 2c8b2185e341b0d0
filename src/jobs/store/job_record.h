// The job record as read from a row of `jobs`, and its two JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_io.h"
#include "common/result.h"
#include "common/sqlite_db.h"

namespace yelt {

namespace job_status {
inline constexpr const char* kQueued = "queued";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kCancelling = "cancelling";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kReady = "ready";
inline constexpr const char* kInterrupted = "interrupted";
// Accepted wherever "ready" is tested, never written.
inline constexpr const char* kSucceeded = "succeeded";
}  // namespace job_status

bool is_ready_status(std::string_view status);
bool is_terminal_status(std::string_view status);

struct JobRecord {
  std::string job_id;
  std::string input;
  std::string output;
  std::string dst_format;
  std::optional<std::string> src_format;
  bool overwrite = false;
  std::string status;
  double progress = 0;
  std::string message;
  int64_t attempts = 0;
  std::string stdout_text;
  std::string stderr_text;
  int64_t created_at = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> finished_at;
};

// Every read of job records selects these fifteen columns in this order.
inline constexpr std::string_view kJobRecordSelect =
    "SELECT job_id,input,output,dst_format,src_format,overwrite,status,progress,message,attempts,stdout,stderr,"
    "created_at,started_at,finished_at FROM jobs";

// Reads the current row of a statement built on kJobRecordSelect.
Result<JobRecord> read_job_record(const Statement& row);

// Compact text with the keys in the record's order (page answers, event payloads).
std::string serialize_job_record(const JobRecord& record);

// The same keys and values as a value (keys sorted when written).
json job_record_to_value(const JobRecord& record);

}  // namespace yelt
