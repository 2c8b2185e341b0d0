// The agent API's road to the job store: the shared job store itself, behind
// the job host interface.
#pragma once

#include <memory>

#include "agent_api/methods/access/agent_hosts.h"
#include "jobs/store/job_store.h"

namespace yelt {

class JobStoreHost : public AgentJobHost {
 public:
  explicit JobStoreHost(std::shared_ptr<JobStore> store) : store_(std::move(store)) {}

  Result<json> host_submit_job(json request) override;
  Result<std::optional<json>> host_get_job(const std::string& job_id) override;
  Result<std::vector<json>> host_list_jobs(int64_t limit) override;
  Result<bool> host_cancel_job(const std::string& job_id) override;
  Result<std::optional<json>> host_retry_job(const std::string& job_id) override;
  Result<std::optional<json>> host_job_artifact(const std::string& job_id) override;
  Result<std::vector<json>> host_job_events(int64_t after, const std::vector<std::string>& topics,
                                            int64_t limit) override;

 private:
  std::shared_ptr<JobStore> store_;
};

}  // namespace yelt
