#include "jobs/store/job_record.h"

#include <cmath>

namespace yelt {

bool is_ready_status(std::string_view status) {
  return status == job_status::kReady || status == job_status::kSucceeded;
}

bool is_terminal_status(std::string_view status) {
  return is_ready_status(status) || status == job_status::kFailed || status == job_status::kCancelled ||
         status == job_status::kInterrupted;
}

Result<JobRecord> read_job_record(const Statement& row) {
  JobRecord r;
  // Each getter refuses a value of another storage class; the first refusal fails the read.
#define YELT_READ(field, getter, column)               \
  {                                                    \
    auto v = row.getter(column);                       \
    if (!v) return std::move(v).take_error();          \
    r.field = std::move(*v);                           \
  }
  YELT_READ(job_id, text, 0)
  YELT_READ(input, text, 1)
  YELT_READ(output, text, 2)
  YELT_READ(dst_format, text, 3)
  YELT_READ(src_format, optional_text, 4)
  {
    auto v = row.int64(5);
    if (!v) return std::move(v).take_error();
    r.overwrite = *v != 0;
  }
  YELT_READ(status, text, 6)
  YELT_READ(progress, real, 7)
  YELT_READ(message, text, 8)
  YELT_READ(attempts, int64, 9)
  YELT_READ(stdout_text, text, 10)
  YELT_READ(stderr_text, text, 11)
  YELT_READ(created_at, int64, 12)
  YELT_READ(started_at, optional_int64, 13)
  YELT_READ(finished_at, optional_int64, 14)
#undef YELT_READ
  return r;
}

namespace {

template <class J>
J record_fields(const JobRecord& r) {
  J v = J::object();
  const auto optional_text = [](const std::optional<std::string>& s) { return s ? J(*s) : J(nullptr); };
  const auto optional_int = [](const std::optional<int64_t>& n) { return n ? J(*n) : J(nullptr); };
  v["job_id"] = r.job_id;
  v["input"] = r.input;
  v["to"] = r.dst_format;
  v["format"] = optional_text(r.src_format);
  v["overwrite"] = r.overwrite;
  v["status"] = r.status;
  v["progress"] = std::isfinite(r.progress) ? J(r.progress) : J(nullptr);
  v["message"] = r.message;
  v["attempts"] = r.attempts;
  v["stdout"] = r.stdout_text;
  v["stderr"] = r.stderr_text;
  v["created_at"] = r.created_at;
  v["started_at"] = optional_int(r.started_at);
  v["finished_at"] = optional_int(r.finished_at);
  return v;
}

}  // namespace

std::string serialize_job_record(const JobRecord& record) {
  return to_json_text(record_fields<ordered_json>(record));
}

json job_record_to_value(const JobRecord& record) { return record_fields<json>(record); }

}  // namespace yelt
