/*
 * Serves the job methods on a session's own jobs. Ownership comes from the session's rows in
 * agent_jobs, checked through own_job_param before the job host is asked, so foreign jobs read as
 * not found. Listing pages through those rows newest first with a rowid cursor, then fetches each
 * job from the host. A failed host call gives the retryable engine_unavailable, and a job the host
 * no longer has gives job_not_found.
 */
#include "agent_api/methods/session_methods/job_methods.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "agent_api/methods/access/agent_state.h"
#include "agent_api/methods/access/path_scopes.h"
#include "agent_api/methods/session_methods/agent_views.h"
#include "agent_api/methods/protocol/session_params.h"

namespace yelt {
namespace {

struct OwnedJobRow {
  // The row's rowid, which becomes the next page's cursor.
  int64_t rowid = 0;
  std::string job_id;
};

struct JobPage {
  std::vector<OwnedJobRow> rows;
  // Null on the last page; otherwise the decimal text of the last returned rowid.
  json next_cursor;
};

// One page of the session's jobs, newest submission first. One row more than
// the page is read to learn whether another page follows.
AgentResult<JobPage> read_job_page(const SessionCall& call, std::optional<int64_t> cursor, int64_t limit) {
  // The database lock is held only for this read, and released before job_list calls the host.
  auto db = call.state.database.lock();
  if (!db) return agent_database_error();
  auto stmt = (*db)->cached(
      "SELECT rowid, job_id FROM agent_jobs\n"
      "                 WHERE session_id=?1 AND (?2 IS NULL OR rowid < ?2)\n"
      "                 ORDER BY rowid DESC LIMIT ?3");
  if (!stmt) return agent_database_error();
  Statement& s = **stmt;
  // With limit 50, up to 51 rows come back; 51 means another page, so the page is cut to 50 and
  // the cursor becomes the 50th rowid.
  s.bind(1, call.session_id).bind(2, cursor).bind(3, limit + 1);
  JobPage page;
  for (;;) {
    auto row = s.step();
    if (!row) return agent_database_error();
    if (!*row) break;
    auto rowid = s.int64(0);
    auto job_id = s.text(1);
    if (!rowid || !job_id) return agent_database_error();
    page.rows.push_back(OwnedJobRow{*rowid, std::move(*job_id)});
  }
  // Set to null explicitly, so "next_cursor" is always present in the answer.
  page.next_cursor = nullptr;
  if (page.rows.size() > static_cast<size_t>(limit)) {
    page.rows.resize(static_cast<size_t>(limit));
    page.next_cursor = std::to_string(page.rows.back().rowid);
  }
  return page;
}

}  // namespace

AgentError job_not_found_error() { return make_agent_error("job_not_found", "agent.job.not_found", false); }

AgentResult<std::string> own_job_param(const SessionCall& call) {
  std::string job_id = text_param(call.params(), "job_id");
  // An error from the ownership lookup passes through; not owned, including an empty id, becomes
  // job_not_found.
  auto owned = agent_job_owned(call.state, call.session_id, job_id);
  if (!owned) return owned.error();
  if (!*owned) return job_not_found_error();
  return job_id;
}

AgentResult<json> job_get(const SessionCall& call) {
  auto job_id = own_job_param(call);
  if (!job_id) return job_id.error();
  // An owned job can still be missing from the host's store; that also answers not found.
  auto job = current_job_host(call.state)->host_get_job(*job_id);
  if (!job) return make_agent_error("engine_unavailable", "agent.job.get_failed", true);
  if (!*job) return job_not_found_error();
  return project_job_for_agent(std::move(**job));
}

AgentResult<json> job_list(const SessionCall& call) {
  const json& params = call.params();
  // The limit is clamped: 0 becomes 1, 500 becomes 100, and an absent limit becomes 50.
  const int64_t limit = std::clamp<int64_t>(integer_param(params, "limit").value_or(kJobPageDefault), 1, kJobPageMax);
  auto page = read_job_page(call, decimal_text_param(params, "cursor"), limit);
  if (!page) return page.error();
  const auto host = current_job_host(call.state);
  json items = json::array();
  for (const OwnedJobRow& row : page->rows) {
    auto job = host->host_get_job(row.job_id);
    // One failed host call fails the whole page, dropping the items gathered so far.
    if (!job) return make_agent_error("engine_unavailable", "agent.job.list_failed", true);
    // A job the store no longer has is left out; the cursor still moves past it.
    if (*job) items.push_back(project_job_for_agent(std::move(**job)));
  }
  // Because skipped jobs still count toward the page, items may be fewer than the limit while
  // next_cursor is non-null.
  return json{{"items", std::move(items)}, {"next_cursor", std::move(page->next_cursor)}};
}

AgentResult<json> job_retry(const SessionCall& call) {
  auto job_id = own_job_param(call);
  if (!job_id) return job_id.error();
  const auto host = current_job_host(call.state);
  // The input runs again only while it is still the file submit checked.
  auto stored = host->host_get_job(*job_id);
  if (!stored) return make_agent_error("engine_unavailable", "agent.job.retry_failed", true);
  if (!*stored) return job_not_found_error();
  // A refused recheck returns its own error, and the host is never asked to retry.
  if (auto checked = recheck_stored_input(call.state, **stored); !checked) return checked.error();
  auto job = host->host_retry_job(*job_id);
  if (!job) return make_agent_error("engine_unavailable", "agent.job.retry_failed", true);
  if (!*job) return job_not_found_error();
  json view = project_job_for_agent(std::move(**job));
  // The audit records the view's status, or null when the view has none.
  const json status = view.is_object() && view.contains("status") ? view["status"] : json();
  if (auto audited = record_audit_event(call.state, call.session_id, "converter.job.retry", *job_id,
                                        json{{"status", status}});
      !audited) {
    return audited.error();
  }
  return view;
}

AgentResult<json> job_cancel(const SessionCall& call) {
  auto job_id = own_job_param(call);
  if (!job_id) return job_id.error();
  // A failed call is retryable; a host that declines gives job_state_conflict. The answer reports
  // "cancelling" without waiting for the job to stop.
  auto accepted = current_job_host(call.state)->host_cancel_job(*job_id);
  if (!accepted) return make_agent_error("engine_unavailable", "agent.job.cancel_failed", true);
  if (!*accepted) return make_agent_error("job_state_conflict", "agent.job.cannot_cancel", false);
  return json{{"job_id", *job_id}, {"status", "cancelling"}};
}

}  // namespace yelt
