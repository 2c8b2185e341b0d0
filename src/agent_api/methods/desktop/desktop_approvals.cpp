/*
 * Serves the desktop's side of plan approval: listing the plans that wait for the person, and
 * recording an approve or reject decision in the approvals table. Both entry points first call
 * withdraw_plans_of_ended_sessions, so plans of closed or expired agent sessions drop out before
 * the table is read. decide_plan does its read and guarded update under one database lock, then
 * writes an audit event after releasing it. list_pending_approvals runs pending_approvals_query
 * and turns the rows into items through pending_approval_summary, which takes only formats and
 * file names from each stored request.
 */
#include "agent_api/methods/desktop/desktop_approvals.h"

#include "agent_api/methods/access/ended_sessions.h"
#include "agent_api/methods/session_methods/agent_views.h"
#include "common/clock.h"

namespace yelt {
namespace {

constexpr const char* kNoPendingApproval = "no pending approval for that plan";
constexpr const char* kSessionOfPlanEnded =
    "the agent session that made that plan has ended; the plan can no longer run";

// A missing key gives a JSON null, so every item has the member.
json stored_member(const json& request, const char* key) {
  const auto it = request.find(key);
  return it == request.end() ? json() : *it;
}

json stored_name(const json& request, const char* key) {
  const auto it = request.find(key);
  // Only a text value becomes a name through file_name_json; a missing or non-text value becomes
  // null.
  if (it == request.end() || !it->is_string()) return nullptr;
  return file_name_json(it->get<std::string>());
}

// Whether the plan's newest approval was withdrawn when its session ended.
bool plan_was_withdrawn(AgentDatabase& db, const std::string& plan_id) {
  // Newest by created_at, with rowid breaking ties between approvals that share a created_at.
  auto select = db.cached("SELECT decision FROM approvals WHERE plan_id=?1 ORDER BY created_at DESC, rowid DESC LIMIT 1");
  // A failed read, or a plan with no approvals at all, counts as not withdrawn, so the caller
  // reports the plain no-pending text.
  if (!select) return false;
  (**select).bind(1, plan_id);
  auto row = (**select).step();
  if (!row || !*row) return false;
  auto decision = (**select).text(0);
  return decision && *decision == kWithdrawnDecision;
}

}  // namespace

// Example: session A with waiting plans made at 30, 20 and 10, session B with one at 25. Turn 1
// holds A@30 and B@25, ordered newest first; then A@20 at turn 2, then A@10 at turn 3.
const char* pending_approvals_query() {
  // Each plan by its newest approval, every plan that waits, each session's
  // newest first: one agent's many plans cannot push another's out of the
  // rows the window shows. The approvals read are only those of plans that
  // wait, each found through an index, so the history costs nothing here.
  return "WITH ranked AS (\n"
         "  SELECT a.plan_id, a.approval_id, a.session_id, a.decision, a.consumed_at, a.created_at, a.expires_at,\n"
         "         a.rowid AS added,\n"
         "         ROW_NUMBER() OVER (PARTITION BY a.plan_id ORDER BY a.created_at DESC, a.rowid DESC) AS age\n"
         "    FROM approvals a\n"
         "   WHERE a.plan_id IN (SELECT w.plan_id FROM approvals w\n"
         "                        WHERE w.decision = 'pending' AND w.consumed_at IS NULL AND w.expires_at >= ?1)),\n"
         "waiting AS (\n"
         "  SELECT r.*, ROW_NUMBER() OVER (PARTITION BY r.session_id ORDER BY r.created_at DESC, r.added DESC) AS turn\n"
         "    FROM ranked r\n"
         "   WHERE r.age = 1 AND r.decision = 'pending' AND r.consumed_at IS NULL AND r.expires_at >= ?1)\n"
         "SELECT n.plan_id, n.approval_id, n.created_at, n.expires_at, p.request_json\n"
         "  FROM waiting n JOIN conversion_plans p ON p.plan_id = n.plan_id\n"
         " ORDER BY n.turn, n.created_at DESC, n.added DESC";
}

Result<json> decide_plan(AgentState& state, const std::string& plan_id, const std::string& decision, int64_t now) {
  // Any other decision text is refused before the database is touched.
  if (decision != "approved" && decision != "rejected") return fail("invalid decision");
  // Sessions that expired are ended by the list the person decides from, and by agents' requests.
  withdraw_plans_of_ended_sessions(state, std::nullopt);
  std::string approval_id;
  {
    auto db = state.database.lock();
    // When the lock cannot be had, nothing is read or recorded.
    if (!db) return fail(kAgentDatabasePoisoned);
    auto select = (*db)->cached(
        "SELECT approval_id FROM approvals\n"
        "  WHERE plan_id=?1 AND decision='pending' AND expires_at>=?2 AND consumed_at IS NULL\n"
        "  ORDER BY created_at DESC, rowid DESC LIMIT 1");
    if (!select) return fail("read pending approval: " + select.error());
    (**select).bind(1, plan_id).bind(2, now);
    auto row = (**select).step();
    if (!row) return fail("read pending approval: " + row.error());
    if (!*row) {
      (**select).reset();
      // The ended-session text is given only when the plan's newest approval carries the withdrawn
      // decision; an expired, consumed or already decided approval gets the plain text.
      return fail(plan_was_withdrawn(**db, plan_id) ? kSessionOfPlanEnded : kNoPendingApproval);
    }
    auto id = (**select).text(0);
    if (!id) return fail("read pending approval: " + id.error());
    approval_id = std::move(*id);
    (**select).reset();

    // Guarded again: an agent's rejection or a submit may have come first.
    auto update = (*db)->cached(
        "UPDATE approvals SET decision=?1\n"
        "  WHERE approval_id=?2 AND decision='pending' AND expires_at>=?3 AND consumed_at IS NULL");
    if (!update) return fail("record approval decision: " + update.error());
    (**update).bind(1, decision).bind(2, approval_id).bind(3, now);
    if (auto ran = (**update).run(); !ran) return fail("record approval decision: " + ran.error());
    // Zero changed rows means the approval stopped being pending after it was read; the caller
    // gets the same text as for no approval at all.
    if ((*db)->connection().changes() == 0) return fail(kNoPendingApproval);
  }
  // The decision stands even when the audit log cannot take it.
  (void)record_audit_event(state, "host", "converter.plan.decide", plan_id,
                           json{{"approval_id", approval_id}, {"decision", decision}});
  return json{{"approval_id", approval_id}, {"decision", decision}, {"plan_id", plan_id}};
}

Result<std::vector<json>> list_pending_approvals(AgentState& state) {
  // One timestamp serves both the withdrawal and the query's expiry test, so they agree on what
  // has expired.
  const int64_t now = unix_now();
  // The person sees only plans whose session is still open now.
  withdraw_plans_of_ended_sessions(state, now);
  auto db = state.database.lock();
  if (!db) return fail(kAgentDatabasePoisoned);
  auto select = (*db)->cached(pending_approvals_query());
  if (!select) return fail("read pending approvals: " + select.error());
  Statement& s = **select;
  s.bind(1, now);
  // Every row is read before any is summarised; a failing step or column ends the listing with an
  // error, never a partial list.
  std::vector<PendingApprovalRow> rows;
  for (;;) {
    auto more = s.step();
    if (!more) return fail("read pending approvals: " + more.error());
    if (!*more) break;
    PendingApprovalRow row;
    auto plan_id = s.text(0);
    auto approval_id = s.text(1);
    auto created_at = s.int64(2);
    auto expires_at = s.int64(3);
    auto request = s.text(4);
    if (!plan_id) return fail("read pending approvals: " + plan_id.error());
    if (!approval_id) return fail("read pending approvals: " + approval_id.error());
    if (!created_at) return fail("read pending approvals: " + created_at.error());
    if (!expires_at) return fail("read pending approvals: " + expires_at.error());
    if (!request) return fail("read pending approvals: " + request.error());
    rows.push_back({std::move(*plan_id), std::move(*approval_id), *created_at, *expires_at, std::move(*request)});
  }
  return pending_approval_summary(rows);
}

std::vector<json> pending_approval_summary(const std::vector<PendingApprovalRow>& rows) {
  std::vector<json> items;
  items.reserve(rows.size());
  for (const PendingApprovalRow& row : rows) {
    auto parsed = parse_json(row.request_json);
    // A request that does not parse, or is not an object, becomes an empty object, so the item
    // still appears with null formats and names.
    const json request = parsed && parsed->is_object() ? std::move(*parsed) : json::object();
    items.push_back(json{{"approval_id", row.approval_id},
                         {"created_at", row.created_at},
                         {"dst_format", stored_member(request, "to")},
                         {"expires_at", row.expires_at},
                         {"input_name", stored_name(request, "input")},
                         {"output_name", stored_name(request, "output")},
                         {"plan_id", row.plan_id},
                         {"src_format", stored_member(request, "format")}});
  }
  return items;
}

}  // namespace yelt
