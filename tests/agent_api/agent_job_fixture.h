// Agent jobs over the real job store: a session with an input and an output
// scope, plans the desktop approves, and submits through the real router.
// Jobs run the test engine; its params ride in the plan's params.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "agent_host_fixture.h"
#include "jobs/store/job_record.h"
#include "jobs/store/job_rows.h"

namespace yelt::testing {

// The requests' time; plans and approvals take theirs from the clock.
inline constexpr int64_t kRequestNow = 1'750'000'000;

class AgentJobTest : public AgentHostTest {
 protected:

  void SetUp() override;

  AgentResult<JsonRpcResponse> rpc(const std::string& session, const std::string& method, json params) {
    return call(session, method, std::move(params), kRequestNow);
  }
  // A plan of `session`: city.obj to city.glb, or `changes` to the plan.create params.
  json create_plan(const std::string& session, json engine_params = json::object(), json changes = json::object());
  void approve(const json& plan);
  AgentResult<JsonRpcResponse> submit(const std::string& session, const json& plan, const json& key);
  // An approved plan submitted with a fresh key; answers the job id.
  std::string submit_job_of(const std::string& session, json engine_params = json::object(),
                            json changes = json::object());
  // Waits until the job's thread has ended; answers the final record.
  JobRecord wait_done(const std::string& job_id);
  // A row of `jobs` as an earlier run would have left it, owned by `owner` when given.
  void plant_job(const std::string& job_id, const std::string& status, const std::string& output,
                 const std::string& stdout_text, const std::string& owner = "");

  std::filesystem::path in_;
  std::filesystem::path out_;
  std::string session_;
  std::string other_;
  std::string in_scope_;
  std::string out_scope_;
  int keys_ = 0;
};

}  // namespace yelt::testing
