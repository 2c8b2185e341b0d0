/*
 * Serialises the command results into JSON text. It uses ordered_json so the keys keep the order
 * in which they are set. Export results share one field builder, used alone and inside each batch
 * entry. The auth-status fields come from one template, which builds both the ordered text and a
 * plain json value.
 */
#include "shell/command_records.h"

namespace yelt {
namespace {

template <class J>
J optional_value(const std::optional<std::string>& v) {
  // A set string becomes that string, and an empty optional becomes JSON null.
  return v ? J(*v) : J(nullptr);
}

ordered_json export_result_fields(const ExportResult& r) {
  ordered_json out = ordered_json::object();
  out["export_id"] = r.export_id;
  out["job_id"] = r.job_id;
  out["success"] = r.success;
  out["destination"] = r.destination;
  out["subject_id"] = r.subject_id;
  out["message"] = r.message;
  return out;
}

template <class J>
J auth_status_fields(const AuthStatus& s) {
  J out = J::object();
  out["authenticated"] = s.authenticated;
  out["subject_id"] = optional_value<J>(s.subject_id);
  out["username"] = optional_value<J>(s.username);
  out["display_name"] = optional_value<J>(s.display_name);
  out["email"] = optional_value<J>(s.email);
  // expires_at follows the same rule: its value when set, null otherwise.
  out["expires_at"] = s.expires_at ? J(*s.expires_at) : J(nullptr);
  return out;
}

}  // namespace

std::string serialize_export_result(const ExportResult& result) { return to_json_text(export_result_fields(result)); }

std::string serialize_batch_export_result(const BatchExportResult& result) {
  ordered_json out = ordered_json::object();
  out["success"] = result.success;
  out["exported"] = result.exported;
  out["failed"] = result.failed;
  ordered_json results = ordered_json::array();
  for (const ExportResult& r : result.results) results.push_back(export_result_fields(r));
  out["results"] = std::move(results);
  return to_json_text(out);
}

std::string serialize_run_conversion_result(const RunConversionResult& result) {
  ordered_json out = ordered_json::object();
  out["job_id"] = result.job_id;
  out["success"] = result.success;
  out["stdout"] = result.stdout_text;
  out["stderr"] = result.stderr_text;
  return to_json_text(out);
}

std::string serialize_engine_availability(const EngineAvailability& availability) {
  ordered_json out = ordered_json::object();
  out["available"] = availability.available;
  out["output"] = availability.output;
  return to_json_text(out);
}

std::string serialize_auth_status(const AuthStatus& status) {
  return to_json_text(auth_status_fields<ordered_json>(status));
}

std::string serialize_auth_status(const AuthStatus& status, const std::optional<std::string>& login_failure) {
  ordered_json out = auth_status_fields<ordered_json>(status);
  // The login_failure key is only added when a failure is present; it is otherwise absent rather
  // than null.
  if (login_failure) out["login_failure"] = *login_failure;
  return to_json_text(out);
}

json auth_status_to_value(const AuthStatus& status) { return auth_status_fields<json>(status); }

std::string serialize_optional_job(const std::optional<JobRecord>& record) {
  // A missing record is written as the literal "null".
  return record ? serialize_job_record(*record) : "null";
}

// The records' own serialised texts are joined with commas inside brackets, so an empty list gives
// "[]".
std::string serialize_job_list(const std::vector<JobRecord>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += serialize_job_record(records[i]);
  }
  out += ']';
  return out;
}

}  // namespace yelt
