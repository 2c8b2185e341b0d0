/*
 * Turns an agent's conversion request into a stored plan that waits for a person's approval, shows
 * a stored plan again, and lets the agent reject one. plan_create checks that the manifest offers
 * the format direction and resolves input and output beneath granted scopes. It then writes the
 * plan, the pinned input folder and a pending approval that carries the plan's digest, all in one
 * transaction. plan_preview and plan_approve touch only rows of the calling session. Answers that
 * name files give file_name_json of the stored paths, and each successful call records an audit
 * event.
 */
#include "agent_api/methods/session_methods/plans.h"

#include <cstdio>

#include "agent_api/methods/session_methods/agent_views.h"
#include "agent_api/methods/access/pairing.h"
#include "agent_api/methods/access/path_scopes.h"
#include "agent_api/methods/protocol/session_params.h"
#include "common/clock.h"
#include "common/utf8.h"

namespace yelt {
namespace {

AgentError scope_denied(std::string_view code) { return make_agent_error("scope_denied", code, false); }

// Folds only the bytes A to Z, so "OBJ" becomes "obj" and UTF-8 bytes pass unchanged; the lowered
// names must equal the manifest's entries exactly.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// True only when some entry of metadata.capability_directions is an object whose source and target
// strings equal src and dst and whose status is released, validated or implemented. A missing or
// non-array list, or an empty format, offers nothing.
bool direction_is_offered(const json& manifest, const std::string& src, const std::string& dst) {
  if (src.empty() || dst.empty()) return false;
  const json::json_pointer pointer("/metadata/capability_directions");
  if (!manifest.contains(pointer)) return false;
  const json& directions = manifest.at(pointer);
  if (!directions.is_array()) return false;
  for (const json& d : directions) {
    if (!d.is_object()) continue;
    // Yields false when the key is absent or its value is not a string, so a malformed entry is
    // skipped instead of failing the call.
    const auto text_is = [&](const char* key, auto&& test) {
      const auto it = d.find(key);
      return it != d.end() && it->is_string() && test(it->template get_ref<const std::string&>());
    };
    const bool usable = text_is("source", [&](const std::string& s) { return s == src; }) &&
                        text_is("target", [&](const std::string& t) { return t == dst; }) &&
                        text_is("status", [](const std::string& s) {
                          return s == "released" || s == "validated" || s == "implemented";
                        });
    if (usable) return true;
  }
  return false;
}

// 64-bit FNV-1a with its standard offset basis and prime, printed as 16 zero-padded lower-case hex
// digits; empty text gives "cbf29ce484222325", the basis itself. out holds the 16 digits plus the
// terminating NUL.
std::string fnv1a_hex(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

// The stored request can carry a path only as UTF-8 text; a path that is not,
// or one whose bytes the frame's decoding replaced, would be submitted as
// another path than the agent named.
AgentResult<std::string> resolve_plan_path(const SessionCall& call, const std::string& scope_id, const char* param,
                                           ScopedPathKind kind, PinnedFolder* root = nullptr) {
  const std::string text = text_param(call.params(), param);
  YELT_TRY(auto resolved, resolve_scoped_path(call.state, scope_id, text, kind, call.now, root));
  if (!is_valid_utf8(resolved) || path_text_was_replaced(call.request, text)) {
    // The error code follows the kind of path, so a bad input reads as not found and a bad output
    // as an invalid path.
    return scope_denied(kind == ScopedPathKind::kInput ? "agent.input.not_found" : "agent.output.invalid_path");
  }
  return resolved;
}

// Null when the stored request is not an object or has no string at key, so a damaged row still
// previews.
json stored_text_name(const json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return nullptr;
  return file_name_json(it->get<std::string>());
}

}  // namespace

// Same hash over the same text form that plan_create stores in request_digest, so the digest of a
// request read back can be compared with the stored one.
std::string digest_request(const json& request) { return fnv1a_hex(to_json_text(request)); }

AgentResult<json> plan_create(const SessionCall& call) {
  const json& params = call.params();
  // Both formats are lowered before the direction check and stored lowered, as "to" and "format".
  const std::string src = ascii_lower(text_param(params, "src_format"));
  const std::string dst = ascii_lower(text_param(params, "dst_format"));
  if (!direction_is_offered(call.state.context.manifest, src, dst)) {
    return make_agent_error("capability_unavailable", "agent.plan.direction_unavailable", false);
  }
  // A missing or non-string scope id is refused before any path is resolved.
  const auto input_scope = params.find("input_scope_id");
  if (input_scope == params.end() || !input_scope->is_string()) return scope_denied("agent.scope.input_missing");
  const auto output_scope = params.find("output_scope_id");
  if (output_scope == params.end() || !output_scope->is_string()) return scope_denied("agent.scope.output_missing");

  // The folder granted, as it was then: the submit reads the input beneath that very folder.
  PinnedFolder input_root;
  auto input = resolve_plan_path(call, input_scope->get<std::string>(), "input", ScopedPathKind::kInput, &input_root);
  if (!input) return input.error();
  auto output = resolve_plan_path(call, output_scope->get<std::string>(), "output", ScopedPathKind::kOutput);
  if (!output) return output.error();

  // A conversion takes its params as an object: anything else could never
  // run, so it is refused now rather than after the person approved it. No
  // params (null) are an empty object.
  const json given_params = params.contains("params") ? params.at("params") : json();
  if (!given_params.is_null() && !given_params.is_object()) {
    return make_agent_error("plan_invalid", "agent.plan.params_invalid", false);
  }
  const json stored_params = given_params.is_null() ? json::object() : given_params;
  // Measured on the serialized object, so absent or null params count as "{}"; the refusal reports
  // the limit in its details.
  if (to_json_text(stored_params).size() > kMaxPlanParamsBytes) {
    AgentError too_large = make_agent_error("plan_invalid", "agent.plan.params_too_large", false);
    too_large.details = to_json_text(json{{"limit_bytes", kMaxPlanParamsBytes}});
    return too_large;
  }

  // Both ids are made before the transaction so the plan, root and approval rows can refer to one
  // another.
  const std::string plan_id = make_agent_id("plan");
  const std::string approval_id = make_agent_id("approval");
  const json request = {{"input", *input},
                        {"output", *output},
                        {"to", dst},
                        {"format", src},
                        {"params", stored_params},
                        {"overwrite", flag_param(params, "overwrite")}};
  const std::string request_text = to_json_text(request);
  // Taken over exactly the text stored in request_json; the approval row carries the same value as
  // plan_digest.
  const std::string digest = fnv1a_hex(request_text);
  {
    auto db = call.state.database.lock();
    if (!db) return agent_database_error();
    AgentDatabase& agent_db = **db;
    const int64_t now = unix_now();
    bool over_limit = false;
    const Status written = in_transaction(agent_db.connection(), [&]() -> Status {
      // Expired plans go first so they no longer count toward the session's limit.
      YELT_TRY_STATUS(remove_expired_plans(agent_db, now));
      YELT_TRY(const int64_t open_plans, count_open_plans(agent_db, call.session_id, now));
      // Reaching the limit returns an ok status with nothing inserted, so written stays true; the
      // flag carries the refusal out of the transaction.
      if (open_plans >= kMaxOpenPlansPerSession) {
        over_limit = true;
        return {};
      }
      YELT_TRY(const auto plan, agent_db.cached(
          "INSERT INTO conversion_plans(plan_id,session_id,request_json,request_digest,status,created_at,updated_at) "
          "VALUES (?1,?2,?3,?4,'previewed',?5,?5)"));
      (*plan).bind(1, plan_id).bind(2, call.session_id).bind(3, request_text).bind(4, digest).bind(5, now);
      YELT_TRY_STATUS((*plan).run());
      // Pins the input's granted folder by device and inode as well as by path.
      YELT_TRY(const auto root, agent_db.cached("INSERT INTO plan_input_roots(plan_id,path,device,inode) VALUES (?1,?2,?3,?4)"));
      (*root).bind(1, plan_id).bind(2, input_root.path.string());
      (*root).bind(3, static_cast<int64_t>(input_root.device)).bind(4, static_cast<int64_t>(input_root.inode));
      YELT_TRY_STATUS((*root).run());
      // The approval starts pending and expires kApprovalLifetimeSeconds after now.
      YELT_TRY(const auto approval, agent_db.cached(
          "INSERT INTO approvals(approval_id,session_id,plan_id,plan_digest,decision,expires_at,created_at) "
          "VALUES (?1,?2,?3,?4,'pending',?5,?6)"));
      (*approval).bind(1, approval_id).bind(2, call.session_id).bind(3, plan_id).bind(4, digest);
      (*approval).bind(5, now + kApprovalLifetimeSeconds).bind(6, now);
      return (*approval).run();
    });
    // Any failing step, including the lock, answers with the same database error.
    if (!written) return agent_database_error();
    if (over_limit) {
      // Retryable: a slot frees when one of the session's plans is submitted or expires.
      AgentError limit = make_agent_error("plan_limit_reached", "agent.plan.limit_reached", true);
      limit.details = to_json_text(json{{"limit", kMaxOpenPlansPerSession},
                                        {"approval_lifetime_seconds", kApprovalLifetimeSeconds}});
      return limit;
    }
  }
  if (auto audited = record_audit_event(call.state, call.session_id, "converter.plan.create", plan_id,
                                        json{{"digest", digest}, {"source", src}, {"target", dst}});
      !audited) {
    return audited.error();
  }
  return json{{"plan_id", plan_id},
              {"plan_digest", digest},
              {"approval_id", approval_id},
              {"status", "previewed"},
              {"input_name", file_name_json(*input)},
              {"output_name", file_name_json(*output)},
              {"requires_approval", true}};
}

// Each preview sets the plan's status back to previewed and refreshes updated_at; the audit
// records the status read before that update, while the answer always says previewed.
AgentResult<json> plan_preview(const SessionCall& call) {
  const std::string plan_id = text_param(call.params(), "plan_id");
  auto plan = read_plan(call.state, call.session_id, plan_id);
  if (!plan) return plan.error();
  if (!*plan) return make_agent_error("plan_invalid", "agent.plan.not_found", false);
  {
    auto db = call.state.database.lock();
    if (!db) return agent_database_error();
    auto update =
        (*db)->cached("UPDATE conversion_plans SET status='previewed',updated_at=?2 WHERE plan_id=?1 AND session_id=?3");
    if (!update) return agent_database_error();
    (**update).bind(1, plan_id).bind(2, unix_now()).bind(3, call.session_id);
    if (!(**update).run()) return agent_database_error();
  }
  json approval_id = nullptr;
  {
    auto db = call.state.database.lock();
    if (!db) return agent_database_error();
    // Takes the newest approval of the plan; when there is none, approval_id stays null in the
    // answer.
    auto select = (*db)->cached(
        "SELECT approval_id FROM approvals WHERE plan_id=?1 AND session_id=?2 ORDER BY created_at DESC LIMIT 1");
    if (!select) return agent_database_error();
    (**select).bind(1, plan_id).bind(2, call.session_id);
    auto row = (**select).step();
    if (!row) return agent_database_error();
    if (*row) {
      auto id = (**select).text(0);
      if (!id) return agent_database_error();
      approval_id = *id;
    }
  }
  if (auto audited = record_audit_event(call.state, call.session_id, "converter.plan.preview", plan_id,
                                        json{{"status", (*plan)->status}});
      !audited) {
    return audited.error();
  }
  return json{{"plan_id", plan_id},
              {"plan_digest", (*plan)->request_digest},
              {"approval_id", approval_id},
              {"status", "previewed"},
              {"input_name", stored_text_name((*plan)->request, "input")},
              {"output_name", stored_text_name((*plan)->request, "output")}};
}

AgentResult<json> plan_approve(const SessionCall& call) {
  const json& params = call.params();
  const std::string decision = text_param(params, "decision");
  // An agent can never approve a plan: "approved" is refused with host_required, and only
  // "rejected" is ever written here.
  if (decision == "approved") return make_agent_error("approval_required", "agent.approval.host_required", false);
  if (decision != "rejected") return make_agent_error("plan_invalid", "agent.approval.decision_invalid", false);
  const std::string plan_id = text_param(params, "plan_id");
  const std::string approval_id = text_param(params, "approval_id");
  {
    auto db = call.state.database.lock();
    if (!db) return agent_database_error();
    // Matches only a pending, unconsumed approval of this plan and session that has not expired;
    // expires_at equal to now still counts.
    auto update = (*db)->cached(
        "UPDATE approvals SET decision=?1 WHERE approval_id=?2 AND plan_id=?3 AND session_id=?4 AND "
        "decision='pending' AND expires_at>=?5 AND consumed_at IS NULL");
    if (!update) return agent_database_error();
    (**update).bind(1, decision).bind(2, approval_id).bind(3, plan_id).bind(4, call.session_id).bind(5, unix_now());
    if (!(**update).run()) return agent_database_error();
    // No changed row means wrong ids, another session's approval, one already decided or consumed,
    // or one past expiry; every such case reads as stale.
    if ((*db)->connection().changes() == 0) return make_agent_error("approval_stale", "agent.approval.stale", false);
  }
  if (auto audited = record_audit_event(call.state, call.session_id, "converter.plan.approve", plan_id,
                                        json{{"decision", "rejected"}});
      !audited) {
    return audited.error();
  }
  return json{{"plan_id", plan_id}, {"approval_id", approval_id}, {"decision", "rejected"}};
}

}  // namespace yelt
