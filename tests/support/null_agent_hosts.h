// Agent hosts that answer nothing useful, for tests whose methods never reach them.
#pragma once

#include "agent_api/methods/access/agent_hosts.h"

namespace yelt::testing {

// Each job method succeeds with an empty answer (no job, no list entries, no events, cancel
// false), except submission, which fails.
class NullJobHost : public AgentJobHost {
 public:
  Result<json> host_submit_job(json) override { return fail("not in this test"); }
  Result<std::optional<json>> host_get_job(const std::string&) override { return std::optional<json>(); }
  Result<std::vector<json>> host_list_jobs(int64_t) override { return std::vector<json>(); }
  Result<bool> host_cancel_job(const std::string&) override { return false; }
  Result<std::optional<json>> host_retry_job(const std::string&) override { return std::optional<json>(); }
  Result<std::optional<json>> host_job_artifact(const std::string&) override { return std::optional<json>(); }
  Result<std::vector<json>> host_job_events(int64_t, const std::vector<std::string>&, int64_t) override {
    return std::vector<json>();
  }
};

// Reports signed out with a one-key status; artifact checks fail with ARTIFACT_NOT_READY, and
// exports and latest-export lookups fail with AUTH_REQUIRED.
class NullAccountHost : public AgentAccountHost {
 public:
  Result<json> host_auth_status() override { return json{{"authenticated", false}}; }
  Result<json> host_check_artifact(const std::string&) override { return fail("ARTIFACT_NOT_READY: none"); }
  Result<json> host_export_artifact(const std::string&, const std::string&, const std::string&, const PinnedFolder&,
                                    bool) override {
    return fail("AUTH_REQUIRED: none");
  }
  Result<json> host_latest_export(const std::string&, const std::string&) override { return fail("AUTH_REQUIRED"); }
};

}  // namespace yelt::testing
