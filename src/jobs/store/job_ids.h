// Job, export and artifact identifiers.
#pragma once

#include <string>

namespace yelt {

// "job-" + Unix seconds + "-" + a process-wide counter seeded once from the
// system random source (odd, below 2^32).
std::string make_job_id();

// Whether `name` has the form make_job_id gives ("job-", digits, "-", digits):
// the only job folders the program makes.
bool is_job_id(const std::string& name);

// Every "job-" replaced by "export-".
std::string export_id_from_job_id(const std::string& job_id);

// "artifact-" + the job id.
std::string artifact_id_for_job(const std::string& job_id);

// Tests: forget the seed so the next id seeds the counter again.
void reset_job_id_counter_for_testing();

}  // namespace yelt
