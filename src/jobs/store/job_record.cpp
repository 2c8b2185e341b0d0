/*
 * Classifies job statuses, reads one row into a JobRecord, and turns a record into JSON. The row
 * must be selected in kJobRecordSelect's column order. record_fields is one template body shared
 * by the ordered and the plain JSON types, so both forms carry the same keys and values.
 */
#include "jobs/store/job_record.h"

#include <cmath>

namespace yelt {

bool is_ready_status(std::string_view status) {
  // "succeeded" counts as ready, so it is terminal as well.
  return status == job_status::kReady || status == job_status::kSucceeded;
}

bool is_terminal_status(std::string_view status) {
  return is_ready_status(status) || status == job_status::kFailed || status == job_status::kCancelled ||
         status == job_status::kInterrupted;
}

// The indexes 0 to 14 follow kJobRecordSelect's column order; reordering that select means
// reordering these reads.
Result<JobRecord> read_job_record(const Statement& row) {
  JobRecord r;
  // Each getter refuses a value of another storage class; the first refusal fails the read.
  YELT_TRY(r.job_id, row.text(0));
  YELT_TRY(r.input, row.text(1));
  YELT_TRY(r.output, row.text(2));
  YELT_TRY(r.dst_format, row.text(3));
  YELT_TRY(r.src_format, row.optional_text(4));
  YELT_TRY(const int64_t overwrite, row.int64(5));
  // Any nonzero integer reads as true.
  r.overwrite = overwrite != 0;
  YELT_TRY(r.status, row.text(6));
  YELT_TRY(r.progress, row.real(7));
  YELT_TRY(r.message, row.text(8));
  YELT_TRY(r.attempts, row.int64(9));
  YELT_TRY(r.stdout_text, row.text(10));
  YELT_TRY(r.stderr_text, row.text(11));
  YELT_TRY(r.created_at, row.int64(12));
  YELT_TRY(r.started_at, row.optional_int64(13));
  YELT_TRY(r.finished_at, row.optional_int64(14));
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
  // Two keys differ from their column names: dst_format goes out as "to" and src_format as
  // "format". The output column is not written at all.
  v["to"] = r.dst_format;
  v["format"] = optional_text(r.src_format);
  v["overwrite"] = r.overwrite;
  v["status"] = r.status;
  // NaN or infinite progress becomes null, since JSON numbers cannot hold them.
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
