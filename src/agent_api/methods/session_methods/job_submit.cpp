#include "agent_api/methods/session_methods/job_submit.h"

#include <filesystem>
#include <optional>
#include <string>

#include "agent_api/methods/access/agent_state.h"
#include "agent_api/methods/access/path_scopes.h"
#include "agent_api/methods/protocol/session_params.h"
#include "common/clock.h"
#include "platform/confined_files.h"

namespace yelt {
namespace {

AgentError approval_required() { return make_agent_error("approval_required", "agent.approval.required", false); }
AgentError approval_stale() { return make_agent_error("approval_stale", "agent.approval.stale", false); }

struct Replay {
  std::string job_id;
};

// Under one hold of the database lock: the key's earlier submit, else the
// approval's check and its consumption, so two submits of one approval cannot
// both consume it. Answers the earlier job for a replay, nothing when the
// approval was consumed now.
AgentResult<std::optional<Replay>> claim_submission(const SessionCall& call, const std::string& key,
                                                    const std::string& plan_id, const std::string& approval_id,
                                                    const std::string& digest) {
  auto db = call.state.database.lock();
  if (!db) return agent_database_error();
  {
    auto lookup =
        (*db)->cached("SELECT request_digest,job_id FROM idempotency_keys WHERE session_id=?1 AND idempotency_key=?2");
    if (!lookup) return agent_database_error();
    Statement& s = **lookup;
    s.bind(1, call.session_id).bind(2, key);
    auto row = s.step();
    if (!row) return agent_database_error();
    if (*row) {
      auto stored_digest = s.text(0);
      auto job_id = s.text(1);
      if (!stored_digest || !job_id) return agent_database_error();
      if (*stored_digest != digest) {
        return make_agent_error("idempotency_conflict", "agent.job.idempotency_conflict", false);
      }
      return std::optional<Replay>(Replay{std::move(*job_id)});
    }
  }
  auto approval = read_approval(**db, approval_id, plan_id, call.session_id);
  if (!approval) return agent_database_error();
  if (!*approval) return approval_required();
  if ((*approval)->decision != "approved" || (*approval)->expires_at < unix_now()) return approval_stale();

  auto consume = (*db)->cached(
      "UPDATE approvals SET consumed_at=?1 WHERE approval_id=?2 AND plan_id=?3 AND session_id=?4 AND consumed_at IS NULL");
  if (!consume) return agent_database_error();
  (**consume).bind(1, unix_now()).bind(2, approval_id).bind(3, plan_id).bind(4, call.session_id);
  if (!(**consume).run()) return agent_database_error();
  if ((*db)->connection().changes() == 0) return approval_required();
  return std::optional<Replay>();
}

// After the host refused the job: the approval can be used again. Nothing is
// answered; a failure leaves the approval consumed.
void release_approval(AgentState& state, const std::string& approval_id) {
  auto db = state.database.lock();
  if (!db) return;
  auto reset = (*db)->cached(
      "UPDATE approvals SET consumed_at=NULL\n"
      "                         WHERE approval_id=?1 AND consumed_at IS NOT NULL");
  if (!reset) return;
  (**reset).bind(1, approval_id);
  (void)(**reset).run();
}

// The key and the session's ownership of the new job, both or neither: a key
// whose replay named a job the session cannot see would be of no use. When
// they cannot be written together, the session still gets the job it made,
// so it can see and stop it.
AgentStatus record_submission(const SessionCall& call, const std::string& key, const std::string& digest,
                              const std::string& job_id) {
  auto db = call.state.database.lock();
  if (!db) return agent_database_error();
  AgentDatabase& agent_db = **db;
  const Status written = in_transaction(agent_db.connection(), [&]() -> Status {
    YELT_TRY(const auto insert,
             agent_db.cached("INSERT INTO idempotency_keys(session_id,idempotency_key,request_digest,job_id,created_at) "
                             "VALUES (?1,?2,?3,?4,?5)"));
    (*insert).bind(1, call.session_id).bind(2, key).bind(3, digest).bind(4, job_id).bind(5, unix_now());
    YELT_TRY_STATUS((*insert).run());
    return insert_agent_job(agent_db, call.session_id, job_id);
  });
  if (written) return {};
  (void)insert_agent_job(agent_db, call.session_id, job_id);
  return agent_database_error();
}

// The request with the input's folder as it stands now, just checked (a
// folder input itself, never the folder above it, which may lie outside the
// scope): the engine reads from that very folder only, so a link swapped in
// on the way to it before the engine opens it leads nowhere. With the scope's
// root as granted, the folder is reached from that very root, so another
// folder put in the root's place since then is refused.
AgentResult<json> with_input_folder(json request, const std::optional<PinnedFolder>& root) {
  const auto input = request.find("input");
  if (input == request.end() || !input->is_string()) return request;
  const std::filesystem::path entry = input->get<std::string>();
  std::optional<Result<PinnedFolder>> pinned;
  if (root) {
    auto root_fd = open_pinned_folder(*root);
    if (!root_fd) return make_agent_error("scope_denied", "agent.scope.root_unavailable", false);
    pinned.emplace(pin_input_folder_beneath(root_fd->get(), *root, entry));
  } else {
    pinned.emplace(pin_input_folder(entry));
  }
  if (!*pinned) return make_agent_error("scope_denied", "agent.scope.path_escape", false);
  request["input_folder"] = json{{"device", (*pinned)->device}, {"inode", (*pinned)->inode}};
  return request;
}

}  // namespace

AgentResult<json> job_submit(const SessionCall& call) {
  const json& params = call.params();
  const std::string plan_id = text_param(params, "plan_id");
  const std::string approval_id = text_param(params, "approval_id");
  const auto key_member = params.find("idempotency_key");
  if (key_member == params.end() || !key_member->is_string() || key_member->get_ref<const std::string&>().empty() ||
      key_member->get_ref<const std::string&>().size() > kIdempotencyKeyMaxBytes) {
    return make_agent_error("plan_invalid", "agent.job.idempotency_invalid", false);
  }
  const std::string key = key_member->get<std::string>();

  auto plan = read_plan(call.state, call.session_id, plan_id);
  if (!plan) return plan.error();
  if (!*plan) return make_agent_error("plan_invalid", "agent.plan.not_found", false);
  const std::string& digest = (*plan)->request_digest;

  auto claimed = claim_submission(call, key, plan_id, approval_id, digest);
  if (!claimed) return claimed.error();
  if (*claimed) return json{{"job_id", (*claimed)->job_id}, {"status", "accepted"}, {"idempotent_replay", true}};

  // A link put in the input's place since the plan was made would make the job read elsewhere.
  if (auto checked = recheck_stored_input(call.state, (*plan)->request); !checked) {
    release_approval(call.state, approval_id);
    return checked.error();
  }
  auto request = with_input_folder((*plan)->request, (*plan)->input_root);
  if (!request) {
    release_approval(call.state, approval_id);
    return request.error();
  }
  auto created = current_job_host(call.state)->host_submit_job(std::move(*request));
  if (!created) {
    release_approval(call.state, approval_id);
    return make_agent_error("engine_unavailable", "agent.job.submit_failed", true);
  }
  const auto job_id_member = created->find("job_id");
  if (!created->is_object() || job_id_member == created->end() || !job_id_member->is_string()) {
    return make_agent_error("engine_unavailable", "agent.job.invalid_backend_response", true);
  }
  const std::string job_id = job_id_member->get<std::string>();

  if (auto recorded = record_submission(call, key, digest, job_id); !recorded) return recorded.error();
  if (auto audited = record_audit_event(call.state, call.session_id, "converter.job.submit", job_id,
                                        json{{"plan_id", plan_id}, {"digest", digest}});
      !audited) {
    return audited.error();
  }
  const auto status = created->find("status");
  const auto created_at = created->find("created_at");
  return json{{"job_id", job_id},
              {"status", status != created->end() ? *status : json("queued")},
              {"created_at", created_at != created->end() ? *created_at : json(unix_now())}};
}

}  // namespace yelt
