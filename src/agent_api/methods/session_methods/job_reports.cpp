/*
 * Answers what a session's own job produced. Each method first passes own_job_param. report_get
 * uses the job's stdout when it parses as JSON, else its message and status, and strips and hides
 * paths before returning a one-item page. artifact_get checks the artifact's output on disk and
 * reports its name, size and kind. export_get asks the account host for the newest export under
 * the signed-in subject.
 */
#include "agent_api/methods/session_methods/job_reports.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "agent_api/methods/access/agent_state.h"
#include "agent_api/methods/session_methods/agent_views.h"
#include "agent_api/methods/session_methods/export_methods.h"
#include "agent_api/methods/session_methods/job_methods.h"
#include "agent_api/methods/session_methods/path_filter.h"
#include "agent_api/methods/protocol/session_params.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;

// False when the key is missing or not a string; otherwise an exact, case-sensitive match against
// one of the allowed texts.
bool text_member_is(const json& object, const char* key, std::initializer_list<std::string_view> allowed) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  const std::string& value = it->get_ref<const std::string&>();
  for (const std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// A missing member and a member that holds null both come back as null.
json member_or_null(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? json() : *it;
}

// The engine's result record when "stdout" holds one JSON document.
json job_report(const json& job) {
  // Any JSON that parses is used, even a non-object; stdout that is absent, not a string or
  // unparsable falls back to the status report.
  const auto out = job.find("stdout");
  if (out != job.end() && out->is_string()) {
    if (auto parsed = parse_json(out->get_ref<const std::string&>())) return std::move(*parsed);
  }
  return report_from_status(job);
}

AgentError artifact_missing() { return make_agent_error("report_not_ready", "agent.artifact.missing", false); }

}  // namespace

json report_from_status(const json& job) {
  // Both keys are always present, each null when the job lacks it.
  return json{{"message", member_or_null(job, "message")}, {"status", member_or_null(job, "status")}};
}

AgentResult<json> report_get(const SessionCall& call) {
  auto job_id = own_job_param(call);
  if (!job_id) return job_id.error();
  auto job = current_job_host(call.state)->host_get_job(*job_id);
  if (!job) return make_agent_error("engine_unavailable", "agent.report.get_failed", true);
  if (!*job) return job_not_found_error();
  const json& record = **job;
  // Only the five listed statuses have a report; any other status, or a record that is not an
  // object, gives a retryable not_ready.
  if (!record.is_object() ||
      !text_member_is(record, "status", {"ready", "succeeded", "failed", "cancelled", "interrupted"})) {
    return make_agent_error("report_not_ready", "agent.report.not_ready", true);
  }
  // Paths are stripped first, then any paths the job record names are hidden; the single item
  // means next_cursor is always null.
  return json{{"items", json::array({hide_paths_in(strip_report_paths(job_report(record)), job_paths(record))})},
              {"job_id", *job_id},
              {"next_cursor", nullptr}};
}

AgentResult<json> artifact_get(const SessionCall& call) {
  const json& params = call.params();
  auto job_id = own_job_param(call);
  if (!job_id) return job_id.error();
  auto job = current_job_host(call.state)->host_job_artifact(*job_id);
  if (!job) return make_agent_error("engine_unavailable", "agent.artifact.get_failed", true);
  if (!*job) return job_not_found_error();
  const json& record = **job;
  // Only "ready" and "succeeded" have an artifact; failed or cancelled jobs get the same retryable
  // not_ready.
  if (!record.is_object() || !text_member_is(record, "status", {"ready", "succeeded"})) {
    return make_agent_error("report_not_ready", "agent.artifact.not_ready", true);
  }
  const auto output = record.find("output");
  if (output == record.end() || !output->is_string()) return artifact_missing();
  const std::string& path = output->get_ref<const std::string&>();

  // Through a link to what it names; the system's reason stays here.
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // A missing or unreachable output gives artifact_missing, which is not retryable, unlike
  // not_ready.
  if (ec || !fs::exists(status)) return artifact_missing();
  const bool is_directory = fs::is_directory(status);
  // A directory reports size 0; only a file's size is read.
  uintmax_t size = 0;
  if (!is_directory) {
    size = fs::file_size(path, ec);
    if (ec) return artifact_missing();
  }
  const auto artifact_id = params.find("artifact_id");
  // The agent's artifact_id is echoed in whatever JSON type it was sent; without one, "root".
  return json{{"artifact_id", artifact_id == params.end() ? json("root") : *artifact_id},
              {"display_action", kArtifactDisplayAction},
              {"is_directory", is_directory},
              {"job_id", *job_id},
              {"name", file_name_json(path)},
              {"size_bytes", static_cast<uint64_t>(size)}};
}

AgentResult<json> export_get(const SessionCall& call) {
  auto job_id = own_job_param(call);
  if (!job_id) return job_id.error();
  // Ownership is checked before the account host, so a foreign job never reaches the host.
  auto host = usable_account_host(call.state);
  if (!host) return host.error();
  auto subject = signed_in_subject(**host);
  if (!subject) return subject.error();
  // The host's answer is returned unchanged; only its failure is mapped.
  auto latest = (*host)->host_latest_export(*subject, *job_id);
  if (!latest) return map_backend_error(latest.error());
  return std::move(*latest);
}

}  // namespace yelt
