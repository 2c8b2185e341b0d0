// The JSON forms of the command results: compact text with the keys in their
// fixed order for the page, and the account status as a value for the agent
// API. Invalid UTF-8 in a text is written as U+FFFD, never refused.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "auth/sign_in_check.h"
#include "common/json_io.h"
#include "jobs/runs/engine_program.h"
#include "jobs/exports/export_artifact.h"
#include "jobs/store/job_record.h"
#include "jobs/runs/job_submission.h"

namespace yelt {

std::string serialize_export_result(const ExportResult& result);
std::string serialize_batch_export_result(const BatchExportResult& result);
std::string serialize_run_conversion_result(const RunConversionResult& result);
std::string serialize_engine_availability(const EngineAvailability& availability);
std::string serialize_auth_status(const AuthStatus& status);
// The answer of `auth_status`: the status, followed by "login_failure" when a
// browser login failed or the service refused to renew the session, so that
// the window can say why.
std::string serialize_auth_status(const AuthStatus& status, const std::optional<std::string>& login_failure);

// The same keys and values as a value (keys sorted when written).
json auth_status_to_value(const AuthStatus& status);

// A record, or null when there is none.
std::string serialize_optional_job(const std::optional<JobRecord>& record);
// An array of records in the given order.
std::string serialize_job_list(const std::vector<JobRecord>& records);

}  // namespace yelt
