// The two roads from the agent API to the rest of the host: the job store and
// the account session. Both answer plain values or one error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_io.h"
#include "common/result.h"
#include "platform/confined_files.h"

namespace yelt {

class AgentJobHost {
 public:
  virtual ~AgentJobHost() = default;
  // The new job's record as JSON.
  virtual Result<json> host_submit_job(json request) = 0;
  // Empty when there is no such job.
  virtual Result<std::optional<json>> host_get_job(const std::string& job_id) = 0;
  virtual Result<std::vector<json>> host_list_jobs(int64_t limit) = 0;
  // Whether the job moved to "cancelling".
  virtual Result<bool> host_cancel_job(const std::string& job_id) = 0;
  virtual Result<std::optional<json>> host_retry_job(const std::string& job_id) = 0;
  // The job with its newest ready artifact.
  virtual Result<std::optional<json>> host_job_artifact(const std::string& job_id) = 0;
  // Event items after `after`, in ascending sequence order.
  virtual Result<std::vector<json>> host_job_events(int64_t after, const std::vector<std::string>& topics,
                                                    int64_t limit) = 0;
};

class AgentAccountHost {
 public:
  virtual ~AgentAccountHost() = default;
  // The status snapshot, without a refresh.
  virtual Result<json> host_auth_status() = 0;
  virtual Result<json> host_check_artifact(const std::string& job_id) = 0;
  // `destination` lies inside `root`, the destination scope's folder, and
  // nothing is written outside it.
  virtual Result<json> host_export_artifact(const std::string& subject_id, const std::string& job_id,
                                            const std::string& destination, const PinnedFolder& root,
                                            bool overwrite) = 0;
  virtual Result<json> host_latest_export(const std::string& subject_id, const std::string& job_id) = 0;
};

}  // namespace yelt
