// A stand-in for the agent API's account host until its real implementation
// exists: every operation answers one error text, so the agent API reports the
// host as failing instead of acting on the account.
#pragma once

#include "agent_api/methods/agent_hosts.h"

namespace yelt {

inline constexpr const char* kAccountHostUnavailable = "agent account host is not available in this build";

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
