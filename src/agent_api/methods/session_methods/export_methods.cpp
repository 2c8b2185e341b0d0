/*
 * Runs the consent-gated session methods: opening a path scope, and preparing and executing the
 * export of a job's artifact. Prepare and execute both go through export_target, which stops at
 * the first failing step and returns that step's error. Execute also needs the consent flag and a
 * signed-in subject, and hands the host the scope folder that resolution pinned, so the write
 * lands beneath that folder. Each method writes an audit event that holds only the file name; if
 * that write fails, the caller gets the audit error even though the scope or export already took
 * effect.
 */
#include "agent_api/methods/session_methods/export_methods.h"

#include <memory>
#include <string>

#include "agent_api/methods/session_methods/agent_views.h"
#include "agent_api/methods/session_methods/job_methods.h"
#include "agent_api/methods/access/path_scopes.h"
#include "agent_api/methods/protocol/session_params.h"
#include "common/utf8.h"
#include "common/white_space.h"

namespace yelt {
namespace {

// Every destination refusal maps to this one error: a missing scope id, a blank or over-long text,
// replaced bytes, or a resolved path that is not UTF-8.
AgentError destination_invalid() {
  return make_agent_error("export_scope_mismatch", "agent.export.destination_invalid", false);
}

// The bound is inclusive: a 4096-byte text passes and 4097 bytes fails; an empty text or one that
// is_blank_text rejects fails whatever its length.
bool usable_path_text(const std::string& text) {
  return text.size() <= kMaxScopedPathBytes && !is_blank_text(text);
}

// The destination resolved strictly inside its output scope. A text that is
// not UTF-8 is refused rather than shown with replacements, so the place
// written is always the one the agent named.
AgentResult<std::string> resolve_destination(const SessionCall& call, PinnedFolder& root) {
  const std::string scope_id = text_param(call.params(), "destination_scope_id");
  const std::string destination = text_param(call.params(), "destination");
  // These text-only checks run before resolve_scoped_path does any filesystem work.
  if (scope_id.empty() || !usable_path_text(destination) || path_text_was_replaced(call.request, destination)) {
    return destination_invalid();
  }
  // Resolution fills root with the scope's pinned folder; the caller keeps it so the export is
  // later written beneath that same folder.
  auto resolved =
      resolve_scoped_path(call.state, scope_id, destination, ScopedPathKind::kExportDestination, call.now, &root);
  if (!resolved) return resolved.error();
  // The resolved form is checked as well, since it is the text that is written to and named back
  // to the agent.
  if (!is_valid_utf8(*resolved)) return destination_invalid();
  return std::move(*resolved);
}

// What prepare and execute both check first, in this order: the session's
// job, the destination inside its scope, the account host.
struct ExportTarget {
  std::string job_id;
  std::string destination;
  PinnedFolder root;  // the destination scope's folder
  std::shared_ptr<AgentAccountHost> host;
};

// Ownership is checked first, so a job of another session gets job_not_found before any scope or
// host detail is looked at.
AgentResult<ExportTarget> export_target(const SessionCall& call) {
  auto job_id = own_job_param(call);
  if (!job_id) return job_id.error();
  // Only resolve_destination fills root; on any later failure the root is dropped along with the
  // rest.
  PinnedFolder root;
  auto destination = resolve_destination(call, root);
  if (!destination) return destination.error();
  auto host = usable_account_host(call.state);
  if (!host) return host.error();
  return ExportTarget{std::move(*job_id), std::move(*destination), std::move(root), std::move(*host)};
}

}  // namespace

// An error from current_account_host passes through unchanged; an installed but null host gets the
// same mapping as a host failure with an empty text.
AgentResult<std::shared_ptr<AgentAccountHost>> usable_account_host(AgentState& state) {
  auto host = current_account_host(state);
  if (!host) return host.error();
  if (!*host) return map_backend_error("");
  return std::move(*host);
}

// A failed status call maps through map_backend_error. A status that is not an object, lacks
// "subject_id", or holds a non-string or "" there gives auth_required.
AgentResult<std::string> signed_in_subject(AgentAccountHost& host) {
  auto status = host.host_auth_status();
  if (!status) return map_backend_error(status.error());
  const auto subject = status->is_object() ? status->find("subject_id") : status->end();
  if (subject == status->end() || !subject->is_string() || subject->get_ref<const std::string&>().empty()) {
    return make_agent_error("auth_required", "agent.auth.required", false);
  }
  return subject->get<std::string>();
}

AgentResult<json> scope_open(const SessionCall& call) {
  // Consent is checked before the path, so no path text is looked at without it.
  if (!flag_param(call.params(), "consent")) {
    return make_agent_error("scope_denied", "agent.scope.consent_required", false);
  }
  // Checked for blankness only: the text is granted as the agent wrote it.
  const std::string path = text_param(call.params(), "path");
  if (!usable_path_text(path)) return make_agent_error("scope_denied", "agent.scope.path_invalid", false);
  // The grant's reason for failing is dropped; every failure becomes "open_failed".
  auto grant = grant_scope(call.state, path, call.now);
  if (!grant) return make_agent_error("scope_denied", "agent.scope.open_failed", false);
  if (auto audited = record_audit_event(call.state, call.session_id, "converter.scope.open", grant->scope_id,
                                        json{{"path_name", file_name_json(path)}});
      !audited) {
    return audited.error();
  }
  return json{{"scope_id", grant->scope_id}, {"expires_at", grant->expires_at}};
}

AgentResult<json> export_prepare(const SessionCall& call) {
  auto target = export_target(call);
  if (!target) return target.error();
  AgentAccountHost& host = *target->host;

  // A failed artifact check stops prepare, but a failed auth status does not; it only makes
  // requires_auth true. For example, {"authenticated":"true"} also gives true, since only the
  // boolean true counts.
  auto check = host.host_check_artifact(target->job_id);
  if (!check) return map_backend_error(check.error());
  auto status = host.host_auth_status();
  const bool requires_auth = !status || !status->is_object() || status->value("authenticated", json()) != json(true);

  json answer = std::move(*check);
  const json destination_name = file_name_json(target->destination);
  // A non-object check answer is returned as the host gave it, without the added members.
  if (answer.is_object()) {
    answer["destination_name"] = destination_name;
    // The scope id is echoed as the agent sent it; the resolved destination never appears.
    answer["destination_scope_id"] = text_param(call.params(), "destination_scope_id");
    answer["requires_auth"] = requires_auth;
    answer["consent_required"] = true;
  }
  if (auto audited = record_audit_event(call.state, call.session_id, "converter.export.prepare", target->job_id,
                                        json{{"destination_name", destination_name}});
      !audited) {
    return audited.error();
  }
  return answer;
}

AgentResult<json> export_execute(const SessionCall& call) {
  // Execute refuses without consent before any lookup, while prepare needs no consent.
  if (!flag_param(call.params(), "consent")) {
    return make_agent_error("export_scope_mismatch", "agent.export.consent_required", false);
  }
  auto target = export_target(call);
  if (!target) return target.error();

  auto subject = signed_in_subject(*target->host);
  if (!subject) return subject.error();
  const bool overwrite = flag_param(call.params(), "overwrite");
  auto exported = target->host->host_export_artifact(*subject, target->job_id, target->destination, target->root, overwrite);
  if (!exported) return map_backend_error(exported.error());

  json answer = std::move(*exported);
  const json destination_name = file_name_json(target->destination);
  if (answer.is_object()) {
    // The host's answer may name the full destination; it is removed so the agent sees only the
    // file name.
    answer.erase("destination");
    answer["destination_name"] = destination_name;
  }
  if (auto audited = record_audit_event(call.state, call.session_id, "converter.export.execute", target->job_id,
                                        json{{"destination_name", destination_name}, {"overwrite", overwrite}});
      !audited) {
    return audited.error();
  }
  return answer;
}

}  // namespace yelt
