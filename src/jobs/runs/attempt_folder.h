// The folder of one job attempt: the request the engine reads, its log and
// the name of its output.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "common/sqlite_db.h"
#include "jobs/store/request_records.h"

namespace yelt {

// The files of one attempt, all inside its folder.
struct AttemptFiles {
  std::filesystem::path folder;
  std::filesystem::path request;
  std::filesystem::path result;
  std::filesystem::path stderr_log;
  std::string staged;  // the engine's output
};

// Makes the job's next attempt folder with the request and an empty log and
// removes the job's abandoned attempts; the failure message for the job when
// it cannot.
Result<AttemptFiles> prepare_attempt(Database& db, const std::filesystem::path& workspace_root,
                                     const std::string& job_id, const ConversionRequest& request);

// The name of the engine's output inside the attempt folder.
std::string staged_output_name(const std::string& output, const std::string& to);

}  // namespace yelt
