/*
 * Withdraws pending approvals whose sessions have ended, and writes an audit row for each one
 * withdrawn. The public entry takes the queue of ended sessions out of the pairing state under its
 * lock and then releases that lock. It withdraws each session's plans in the database and puts
 * back any session whose withdrawal failed, so a later call tries it again. At startup, every plan
 * still pending is withdrawn in one pass.
 */
#include "agent_api/methods/access/ended_sessions.h"

#include <optional>
#include <string>
#include <vector>

#include "agent_api/methods/protocol/router.h"
#include "common/clock.h"

namespace yelt {
namespace {

// One row returned by the update, kept so that audit rows can be written after the database lock
// is released.
struct WithdrawnPlan {
  std::string plan_id;
  std::string approval_id;
  std::string session_id;
};

// Withdraws the waiting plans of `session_id`, or of every session when none
// is named, then writes one audit row per plan. False when the database failed.
bool withdraw_waiting_plans(AgentState& state, const std::optional<std::string>& session_id, const char* reason,
                            int64_t now) {
  std::vector<WithdrawnPlan> withdrawn;
  {
    auto db = state.database.lock();
    if (!db) return false;
    // Only approvals that are still pending, never consumed and not yet past expiry change; a row
    // whose expires_at equals now still counts. RETURNING hands back exactly the rows changed.
    // Without a session, ?1 is absent from the text and only ?2 is bound.
    auto update = (*db)->cached(
        session_id ? "UPDATE approvals SET decision='withdrawn'\n"
                     "  WHERE session_id=?1 AND decision='pending' AND consumed_at IS NULL AND expires_at>=?2\n"
                     "  RETURNING plan_id, approval_id, session_id"
                   : "UPDATE approvals SET decision='withdrawn'\n"
                     "  WHERE decision='pending' AND consumed_at IS NULL AND expires_at>=?2\n"
                     "  RETURNING plan_id, approval_id, session_id");
    if (!update) return false;
    Statement& s = **update;
    if (session_id) s.bind(1, *session_id);
    s.bind(2, now);
    for (;;) {
      auto row = s.step();
      if (!row) return false;
      // An empty optional from step is a failure; a false value marks the end of the rows.
      if (!*row) break;
      auto plan_id = s.text(0);
      auto approval_id = s.text(1);
      auto owner = s.text(2);
      if (!plan_id || !approval_id || !owner) return false;
      withdrawn.push_back({std::move(*plan_id), std::move(*approval_id), std::move(*owner)});
    }
  }
  // The database lock ended with the block above, so auditing runs without holding it.
  for (const WithdrawnPlan& plan : withdrawn) {
    // The withdrawal stands even when the audit log cannot take it.
    (void)record_audit_event(
        state, "host", "converter.plan.withdraw", plan.plan_id,
        json{{"approval_id", plan.approval_id}, {"reason", reason}, {"session_id", plan.session_id}});
  }
  return true;
}

}  // namespace

void withdraw_plans_of_ended_sessions(AgentState& state, std::optional<int64_t> expired_by) {
  // When `expired_by` is given, it is both the expiry cutoff and the time of the withdrawal;
  // otherwise the system clock's time is used.
  const int64_t now = expired_by ? *expired_by : unix_now();
  std::vector<EndedSession> ended;
  {
    auto pairing = state.pairing_sessions.lock();
    if (!pairing) return;
    if (expired_by) purge_expired_sessions(**pairing, *expired_by);
    // Swapping empties the shared queue in place. Sessions that end while the database work below
    // runs collect in a fresh queue, and none is handled twice.
    ended.swap((*pairing)->ended);
  }
  if (ended.empty()) return;
  std::vector<EndedSession> again;
  for (EndedSession& session : ended) {
    // Each session is tried on its own, so one failing session does not stop the others.
    if (!withdraw_waiting_plans(state, session.session_id, session.reason, now)) again.push_back(std::move(session));
  }
  if (again.empty()) return;
  auto pairing = state.pairing_sessions.lock();
  if (!pairing) return;
  std::vector<EndedSession>& queue = (*pairing)->ended;
  // Failed sessions go after any that were queued meanwhile. The pairing lock is taken again only
  // when something must be put back.
  queue.insert(queue.end(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
}

// Uses the same withdrawal with no session named, so every waiting plan goes, whatever session it
// came from.
void withdraw_plans_of_earlier_runs(AgentState& state, int64_t now) {
  (void)withdraw_waiting_plans(state, std::nullopt, kProgramRestarted, now);
}

}  // namespace yelt
