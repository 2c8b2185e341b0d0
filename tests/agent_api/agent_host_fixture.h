// The agent state over a real job store: jobs.sqlite3 in a fresh folder, the
// store itself as job host, and an engine whose manifest offers a few
// conversion directions, which runs conversions with the test engine.
// Requests go through the real router.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "agent_api/methods/access/agent_state.h"
#include "agent_api/methods/protocol/json_rpc.h"
#include "agent_test_client.h"
#include "common/json_io.h"
#include "common/sqlite_db.h"
#include "jobs/store/job_store.h"
#include "support/temp_dir.h"

namespace yelt::testing {

// obj→glb released, OBJ→gltf released (upper case never matches), fbx→glb
// experimental, las→3dtiles implemented, shp→geojson validated.
json test_manifest();

class AgentHostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Stops the job threads of the test's jobs and waits for them.
  void TearDown() override;

  // A session opened through session.open with a fresh pairing.
  std::string open_session(int64_t now);
  // `method` through the router as `session_id`; protocol_version and session_id are added.
  AgentResult<JsonRpcResponse> call(const std::string& session_id, const std::string& method, json params,
                                    int64_t now);
  static std::string code_of(const AgentResult<JsonRpcResponse>& answer);

  // A row of job_events as the job store writes it; answers its sequence.
  int64_t insert_event(const std::string& job_id, const std::string& payload_text,
                       const std::string& topic = "converter.job.event");
  // A job record's JSON text with paths and engine output, as the store writes it.
  static std::string job_payload(const std::string& job_id, const std::string& status = "running");
  int64_t count(const std::string& sql);

  PrivateRuntime runtime_;
  TempDir dir_;
  std::shared_ptr<JobStore> store_;
  std::shared_ptr<AgentState> state_;
  Database raw_;
};

}  // namespace yelt::testing
