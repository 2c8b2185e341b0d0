/*
 * Holds the single static table of agent methods and the lookup by name over it. Request
 * validation reads each row's required and optional param names, and the router reads its road;
 * rows on the session road also carry the handler the session dispatcher calls. The table is built
 * on first use and lives to program end, so pointers returned by find_agent_method stay valid.
 */
#include "agent_api/methods/protocol/method_table.h"

#include <algorithm>

#include "agent_api/methods/session_methods/event_subscriptions.h"
#include "agent_api/methods/session_methods/export_methods.h"
#include "agent_api/methods/session_methods/job_methods.h"
#include "agent_api/methods/session_methods/job_reports.h"
#include "agent_api/methods/session_methods/job_submit.h"
#include "agent_api/methods/session_methods/plans.h"
#include "agent_api/methods/protocol/session_dispatch.h"

namespace yelt {

// Not retryable; the router returns it when a row's road is handled by neither of its switches.
AgentError method_unavailable_error() {
  return make_agent_error("capability_unavailable", "agent.method.unavailable", false);
}

const std::vector<AgentMethod>& agent_method_table() {
  using enum MethodRoad;
  // Built once, on the first call, as a function-local static; holds 24 rows, 18 of them on the
  // session road with a handler, matching the counts in the header. Every session row and the
  // input probe require protocol_version and session_id, which the router reads before running
  // them.
  static const std::vector<AgentMethod> table = {
      {"system.hello", {"protocol_versions", "client"}, {}, kHello},
      {"session.open", {"protocol_version", "challenge_id", "challenge_response", "client"}, {}, kSessionOpen},
      {"session.resume", {"protocol_version", "session_id", "resume_token", "client"}, {}, kSessionResume},
      {"session.close", {"protocol_version", "session_id"}, {}, kSessionClose},
      {"converter.capabilities.get", {"protocol_version", "session_id"}, {"if_none_match"}, kCapabilities},
      {"converter.auth.status", {"protocol_version", "session_id"}, {}, kSession, auth_status_method},
      {"converter.input.probe", {"protocol_version", "session_id", "scope_id", "path"}, {"format_hint"}, kInputProbe},
      {"events.subscribe", {"protocol_version", "session_id", "topics"}, {"after_sequence"}, kSession, events_subscribe},
      {"events.next",
       {"protocol_version", "session_id", "subscription_id"},
       {"after_sequence", "wait_ms", "limit"},
       kSession,
       events_next},
      {"events.unsubscribe", {"protocol_version", "session_id", "subscription_id"}, {}, kSession, events_unsubscribe},
      {"converter.job.get", {"protocol_version", "session_id", "job_id"}, {}, kSession, job_get},
      {"converter.job.list", {"protocol_version", "session_id"}, {"cursor", "limit"}, kSession, job_list},
      {"converter.job.retry",
       {"protocol_version", "session_id", "job_id", "idempotency_key"},
       {},
       kSession,
       job_retry},
      {"converter.job.cancel", {"protocol_version", "session_id", "job_id"}, {}, kSession, job_cancel},
      {"converter.job.submit",
       {"protocol_version", "session_id", "plan_id", "approval_id", "idempotency_key"},
       {},
       kSession,
       job_submit},
      {"converter.report.get",
       {"protocol_version", "session_id", "job_id"},
       {"cursor", "limit"},
       kSession,
       report_get},
      {"converter.artifact.get",
       {"protocol_version", "session_id", "job_id"},
       {"artifact_id"},
       kSession,
       artifact_get},
      {"converter.export.get", {"protocol_version", "session_id", "job_id"}, {}, kSession, export_get},
      {"converter.export.prepare",
       {"protocol_version", "session_id", "job_id", "destination_scope_id", "destination"},
       {"overwrite"},
       kSession,
       export_prepare},
      {"converter.export.execute",
       {"protocol_version", "session_id", "job_id", "destination_scope_id", "destination", "consent"},
       {"overwrite"},
       kSession,
       export_execute},
      {"converter.scope.open", {"protocol_version", "session_id", "path", "consent"}, {}, kSession, scope_open},
      {"converter.plan.create",
       {"protocol_version", "session_id", "input", "output", "input_scope_id", "output_scope_id", "src_format",
        "dst_format", "params"},
       {"overwrite"},
       kSession,
       plan_create},
      {"converter.plan.preview", {"protocol_version", "session_id", "plan_id"}, {}, kSession, plan_preview},
      {"converter.plan.approve",
       {"protocol_version", "session_id", "plan_id", "approval_id", "decision"},
       {},
       kSession,
       plan_approve},
  };
  return table;
}

const AgentMethod* find_agent_method(std::string_view name) {
  const auto& table = agent_method_table();
  // A linear scan over the rows; names compare exactly, so any difference in case or spacing gives
  // null.
  const auto found = std::find_if(table.begin(), table.end(), [&](const AgentMethod& m) { return name == m.method; });
  // The pointer refers into the static vector and stays valid for the program's life.
  return found == table.end() ? nullptr : &*found;
}

}  // namespace yelt
