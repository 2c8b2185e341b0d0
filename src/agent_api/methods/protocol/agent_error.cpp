/*
 * Builds the AgentError records sent to agents: a plain constructor, a fixed record for an output
 * parent that could not be resolved, and a mapping from a host's error text to a fixed kind and
 * code chosen by the text's prefix.
 */
#include "agent_api/methods/protocol/agent_error.h"

#include <system_error>

namespace yelt {

AgentError make_agent_error(std::string_view kind, std::string_view code, bool retryable) {
  return AgentError{std::string(kind), std::string(code), std::nullopt, retryable};
}

AgentError scope_denied_error(const std::error_code& /*cause*/) {
  return make_agent_error("scope_denied", "agent.output.parent_not_found", false);
}

AgentError map_backend_error(std::string text) {
  // The prefix runs up to the first colon, or is the whole text when there is none;
  // "OUTPUT_CONFLICT: exists" maps by "OUTPUT_CONFLICT".
  const std::string_view prefix = std::string_view(text).substr(0, text.find(':'));
  if (prefix == "AUTH_REQUIRED" || prefix == "AUTH_SESSION_EXPIRED") {
    return make_agent_error("auth_required", "agent.auth.required", false);
  }
  if (prefix == "OUTPUT_CONFLICT") return make_agent_error("output_conflict", "agent.export.output_conflict", false);
  if (prefix == "ARTIFACT_NOT_READY") return make_agent_error("report_not_ready", "agent.artifact.not_ready", true);
  if (prefix == "EXPORT_SCOPE_MISMATCH") {
    return make_agent_error("export_scope_mismatch", "agent.export.scope_mismatch", false);
  }
  // Any other prefix is reported as a retryable export failure.
  return make_agent_error("export_failed", "agent.export.failed", true);
}

}  // namespace yelt
