// The agent API's road to the account session and the exporter: the same
// sign-in check, copy routine and export log as the desktop's own exports.
#pragma once

#include <memory>
#include <string>

#include "agent_api/methods/access/agent_hosts.h"
#include "auth/auth_state.h"
#include "jobs/store/job_store.h"

namespace yelt {

inline constexpr const char* kSignInChanged = "AUTH_SESSION_EXPIRED: 登录状态已变化，请重新登录";

class DesktopAccountHost final : public AgentAccountHost {
 public:
  DesktopAccountHost(std::shared_ptr<JobStore> job_store, std::shared_ptr<AuthState> auth_state)
      : job_store_(std::move(job_store)), auth_state_(std::move(auth_state)) {}

  // The status snapshot; an expired session reads as signed out, nothing is refreshed.
  Result<json> host_auth_status() override;
  // What a ready job offers for export: names, never paths.
  Result<json> host_check_artifact(const std::string& job_id) override;
  // Exports for `subject_id` only while that account is still the signed-in
  // one; the destination has been confined by the caller, and the copy stays
  // beneath the scope's folder `root`.
  Result<json> host_export_artifact(const std::string& subject_id, const std::string& job_id,
                                    const std::string& destination, const PinnedFolder& root, bool overwrite) override;
  // The newest export event of the job for that account.
  Result<json> host_latest_export(const std::string& subject_id, const std::string& job_id) override;

 private:
  std::shared_ptr<JobStore> job_store_;
  std::shared_ptr<AuthState> auth_state_;
};

}  // namespace yelt
