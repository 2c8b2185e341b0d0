// Stand-ins for the agent API's two hosts until their real implementations
// exist: every operation answers one error text, so the agent API reports the
// host as failing instead of acting on the job store.
#pragma once

#include "agent_api/methods/agent_hosts.h"

namespace yelt {

inline constexpr const char* kJobHostUnavailable = "agent job host is not available in this build";
inline constexpr const char* kAccountHostUnavailable = "agent account host is not available in this build";

class UnavailableJobHost final : public AgentJobHost {
 public:
  Result<json> host_submit_job(json) override { return fail(kJobHostUnavailable); }
  Result<std::optional<json>> host_get_job(const std::string&) override { return fail(kJobHostUnavailable); }
  Result<std::vector<json>> host_list_jobs(int64_t) override { return fail(kJobHostUnavailable); }
  Result<bool> host_cancel_job(const std::string&) override { return fail(kJobHostUnavailable); }
  Result<std::optional<json>> host_retry_job(const std::string&) override { return fail(kJobHostUnavailable); }
  Result<std::optional<json>> host_job_artifact(const std::string&) override { return fail(kJobHostUnavailable); }
  Result<std::vector<json>> host_job_events(int64_t, const std::vector<std::string>&, int64_t) override {
    return fail(kJobHostUnavailable);
  }
};

class UnavailableAccountHost final : public AgentAccountHost {
 public:
  Result<json> host_auth_status() override { return fail(kAccountHostUnavailable); }
  Result<json> host_check_artifact(const std::string&) override { return fail(kAccountHostUnavailable); }
  Result<json> host_export_artifact(const std::string&, const std::string&, const std::string&, bool) override {
    return fail(kAccountHostUnavailable);
  }
  Result<json> host_latest_export(const std::string&, const std::string&) override {
    return fail(kAccountHostUnavailable);
  }
};

}  // namespace yelt
