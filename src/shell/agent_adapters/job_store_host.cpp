/*
 * Adapts the shared job store to the agent job host, answering with JSON values. Most methods
 * forward to a store function (submit, load, list, cancel, requeue) and turn each JobRecord into
 * its value. The artifact and event methods instead lock the jobs database and run their own
 * queries on it. A job that is not found comes back as an empty optional, not as an error.
 */
#include "shell/agent_adapters/job_store_host.h"

#include <algorithm>

#include "jobs/artifacts/artifact_registry.h"
#include "jobs/runs/job_submission.h"
#include "jobs/store/job_rows.h"
#include "jobs/store/request_records.h"

namespace yelt {
namespace {

// A store failure passes on unchanged. No record gives an empty optional, so the caller sees "not
// found" rather than a failure. A record becomes its JSON value.
Result<std::optional<json>> optional_job_value(Result<std::optional<JobRecord>> job) {
  YELT_TRY(const auto record, std::move(job));
  if (!record) return std::optional<json>();
  return std::optional<json>(job_record_to_value(*record));
}

// Placeholders are numbered: ?1 is the sequence cursor, the topics take ?2 to ?(n+1), and the
// limit takes ?(n+2). For example, two topics give "topic IN (?2,?3)" and "LIMIT ?4". Zero topics
// leave out the IN clause, so every topic matches, and the limit becomes ?2.
std::string job_events_query(size_t topic_count) {
  std::string sql = "SELECT event_sequence,topic,payload_json FROM job_events WHERE event_sequence > ?1";
  if (topic_count > 0) {
    sql += " AND topic IN (";
    for (size_t i = 0; i < topic_count; ++i) {
      if (i > 0) sql += ',';
      sql += '?' + std::to_string(i + 2);
    }
    sql += ')';
  }
  sql += " ORDER BY event_sequence ASC LIMIT ?" + std::to_string(topic_count + 2);
  return sql;
}

// The job id is lifted from the payload only when the payload is an object holding that key;
// otherwise it is JSON null. The whole payload is kept under "job".
json event_item(int64_t sequence, std::string topic, json payload) {
  json job_id = nullptr;
  if (payload.is_object()) {
    const auto it = payload.find("job_id");
    if (it != payload.end()) job_id = *it;
  }
  return json{{"sequence", sequence}, {"topic", std::move(topic)}, {"job_id", std::move(job_id)},
              {"job", std::move(payload)}};
}

}  // namespace

Result<json> JobStoreHost::host_submit_job(json request) {
  // A malformed request fails here with its reader's text, before anything reaches the store.
  auto read = read_conversion_request(request);
  if (!read) return fail("invalid conversion request: " + read.error());
  YELT_TRY(const auto job, submit_job(*store_, *read));
  return job_record_to_value(job);
}

Result<std::optional<json>> JobStoreHost::host_get_job(const std::string& job_id) {
  return optional_job_value(load_job(*store_, job_id));
}

Result<std::vector<json>> JobStoreHost::host_list_jobs(int64_t limit) {
  YELT_TRY(const auto jobs, load_recent_jobs(*store_, limit));
  std::vector<json> out;
  out.reserve(jobs.size());
  for (const JobRecord& job : jobs) out.push_back(job_record_to_value(job));
  return out;
}

Result<bool> JobStoreHost::host_cancel_job(const std::string& job_id) { return request_cancel(*store_, job_id); }

Result<std::optional<json>> JobStoreHost::host_retry_job(const std::string& job_id) {
  return optional_job_value(requeue_job(*store_, job_id));
}

Result<std::optional<json>> JobStoreHost::host_job_artifact(const std::string& job_id) {
  YELT_TRY(auto db, lock_jobs_db(*store_));
  // The LEFT JOIN keeps the job row even when it has no ready artifact; the artifact columns are
  // then null. When there are several ready artifacts, the ORDER BY with LIMIT 1 keeps the newest.
  auto stmt = (*db).prepare(
      "SELECT j.job_id,j.status,j.dst_format,j.input,j.output,a.artifact_id,a.kind,a.size_bytes,a.sha256,"
      "a.previewable,a.state\n"
      "FROM jobs j LEFT JOIN artifacts a ON a.job_id=j.job_id AND a.state='ready'\n"
      "WHERE j.job_id=?1 ORDER BY a.created_at DESC LIMIT 1");
  if (!stmt) return fail("read artifact metadata: " + stmt.error());
  stmt->bind(1, job_id);
  auto row = map_job_artifact_row(*stmt);
  if (!row) {
    // An unknown job id yields kNoRowsError, which becomes an empty optional. Any other error is
    // wrapped with its context.
    if (row.error() == kNoRowsError) return std::optional<json>();
    return fail("read artifact metadata: " + row.error());
  }
  return std::optional<json>(std::move(*row));
}

Result<std::vector<json>> JobStoreHost::host_job_events(int64_t after, const std::vector<std::string>& topics,
                                                        int64_t limit) {
  YELT_TRY(auto db, lock_jobs_db(*store_));
  YELT_TRY(auto stmt, (*db).prepare(job_events_query(topics.size())));
  int index = 1;
  // A negative cursor is clamped to 0, so an `after` of -5 reads from the first event.
  stmt.bind(index++, std::max<int64_t>(after, 0));
  for (const std::string& topic : topics) stmt.bind(index++, topic);
  // `index` has reached topics.size()+2, which matches the LIMIT placeholder. The limit is clamped
  // to the range 1 to 200: 0 becomes 1 and 500 becomes 200.
  stmt.bind(index, std::clamp<int64_t>(limit, 1, 200));
  std::vector<json> items;
  for (;;) {
    YELT_TRY(const bool more, stmt.step());
    if (!more) break;
    YELT_TRY(const int64_t sequence, stmt.int64(0));
    YELT_TRY(auto topic, stmt.text(1));
    YELT_TRY(const auto payload_text, stmt.text(2));
    // A stored payload that is not valid JSON fails the whole call; the row is not skipped.
    auto payload = parse_json(payload_text);
    if (!payload) return fail("decode job event: " + payload.error());
    items.push_back(event_item(sequence, std::move(topic), std::move(*payload)));
  }
  return items;
}

}  // namespace yelt
