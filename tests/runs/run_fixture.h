// A job store on a real database file whose engine is the test engine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/json_io.h"
#include "jobs/store/job_record.h"
#include "jobs/store/job_store.h"
#include "jobs/store/request_records.h"
#include "support/polling.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace yelt::testing {

// Waits for a file holding a process id and answers it.
pid_t read_pid_file(const std::filesystem::path& path);

class JobRunTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  ConversionRequest request(const std::string& to, json params, const std::string& output = "out");

  JobRecord job(const std::string& job_id);
  // Waits until the job's thread has ended and answers the final record.
  JobRecord wait_done(const std::string& job_id);
  bool thread_registered(const std::string& job_id);
  bool engine_registered(const std::string& job_id);

  // Single-value queries on the desktop connection.
  int64_t count(const std::string& sql, const std::string& job_id);
  std::string text(const std::string& sql, const std::string& job_id);
  int64_t integer(const std::string& sql, const std::string& job_id);

  std::filesystem::path attempt_dir(const std::string& job_id, int n) const;

  TempDir dir;
  std::shared_ptr<JobStore> store;
};

}  // namespace yelt::testing
