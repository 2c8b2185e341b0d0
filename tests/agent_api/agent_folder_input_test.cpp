// A geodatabase folder granted itself and planned as the input is read from
// beneath that folder only, by the real engine: neither a table inside it
// that links to a geodatabase beside it nor another folder put in its place
// brings anything of what lies outside the grant, on submit, on retry or in
// a probe.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_api/methods/session_methods/input_probe.h"
#include "agent_program_fixture.h"
#include "engine_vector/vector_fixtures.h"
#include "jobs/runs/job_thread.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;
using testing::FixtureFeature;
using testing::features_of_kind;
using testing::read_file;
using testing::write_fixture;

// East of every public point, named so that any of them in an output gives the secret away.
constexpr double kSecretShift = 1.0;

std::vector<FixtureFeature> secret_points() {
  std::vector<FixtureFeature> points = features_of_kind("point");
  for (auto& p : points) {
    p.name = "secret-" + std::to_string(p.code);
    p.lon += kSecretShift;
  }
  return points;
}

double easternmost_public() {
  double east = -180;
  for (const auto& p : features_of_kind("point")) east = std::max(east, p.lon);
  return east;
}

class AgentFolderInput : public testing::AgentProgramTest {
 protected:
  void SetUp() override {
    AgentProgramTest::SetUp();
    fs::create_directories(work_ / "out");
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(pair_agent());
    out_ = desktop_value("agent_output_scope_open", {{"path", (work_ / "out").string()}});
  }
  void TearDown() override {
    set_thread_start_hook_for_testing(nullptr);
    set_probe_step_hook_for_testing(nullptr);
    AgentProgramTest::TearDown();
  }

  // A geodatabase of `points` made elsewhere and moved to `at`.
  void make_geodatabase(const fs::path& at, const std::vector<FixtureFeature>& points) {
    const fs::path made = write_fixture(work_ / "made" / at.filename(), "filegdb", points);
    fs::create_directories(at.parent_path());
    fs::rename(made, at);
  }

  // Everything the job's attempts left in the workspace, as one text.
  std::string workspace_text(const std::string& job) {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(data_folder() / "jobs" / job)) {
      if (entry.is_regular_file()) text += read_file(entry.path());
    }
    return text;
  }

  // The job as the agent sees it once its run has ended: never ready with a row of the secret.
  void expect_no_secret(const std::string& job, const std::string& status) {
    EXPECT_TRUE(status == "failed" || status == "ready") << status;
    EXPECT_EQ(workspace_text(job).find("secret-"), std::string::npos) << status;
  }

  // The probe of the granted folder reports no extent that reaches a secret point.
  void expect_probe_without_secret(const json& scope, const fs::path& granted) {
    const json probed = answer("converter.input.probe", {{"scope_id", scope["scope_id"]}, {"path", granted.string()}});
    if (code_of(probed) != "ok") return;
    const json& bbox = probed["result"]["probe"]["bbox"];
    if (bbox.is_null()) return;  // the table is not there
    ASSERT_TRUE(bbox.is_array() && bbox.size() == 4) << probed;
    EXPECT_LT(bbox[2].get<double>(), easternmost_public() + kSecretShift / 2) << probed;
  }

  json out_;
};

// The first run finds the linked table missing; once a geodatabase stands
// beside the granted one, neither a retry, nor a new submit, nor a probe reads
// the table through the link.
TEST_F(AgentFolderInput, ATableLinkedToAGeodatabaseBesideTheGrantedOneIsNotRead) {
  const fs::path granted = work_ / "both" / "in.gdb";
  make_geodatabase(granted, features_of_kind("point"));
  make_geodatabase(work_ / "later" / "secret.gdb", secret_points());
  int linked = 0;
  for (const auto& entry : fs::directory_iterator(granted)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("a00000009.") || !fs::exists(work_ / "later" / "secret.gdb" / name)) continue;
    fs::remove(entry.path());
    fs::create_symlink(fs::path("..") / "secret.gdb" / name, granted / name);
    ++linked;
  }
  ASSERT_GT(linked, 0) << "the points' table";
  const json scope = desktop_value("agent_scope_open", {{"path", granted.string()}});

  const std::string job = submit_conversion(scope, granted.string(), out_, "first.geojson", "filegdb", "geojson");
  ASSERT_FALSE(job.empty());
  ASSERT_EQ(wait_for_job(job), "failed");

  fs::rename(work_ / "later" / "secret.gdb", work_ / "both" / "secret.gdb");
  const json retried = answer("converter.job.retry", {{"job_id", job}, {"idempotency_key", "again"}});
  ASSERT_EQ(code_of(retried), "ok") << retried;
  {
    SCOPED_TRACE("retry");
    expect_no_secret(job, wait_for_job(job));
  }
  {
    SCOPED_TRACE("submit");
    const std::string second = submit_conversion(scope, ".", out_, "second.geojson", "filegdb", "geojson");
    ASSERT_FALSE(second.empty());
    expect_no_secret(second, wait_for_job(second));
  }
  {
    SCOPED_TRACE("probe");
    expect_probe_without_secret(scope, granted);
  }
}

// The granted geodatabase moved away and another real folder put at its
// name after the check: the engine finds it is not the folder granted.
TEST_F(AgentFolderInput, AnotherFolderPutInPlaceOfTheGrantedOneIsNotRead) {
  const fs::path granted = work_ / "swap" / "in.gdb";
  make_geodatabase(granted, features_of_kind("point"));
  make_geodatabase(work_ / "swap" / "secret.gdb", secret_points());
  const auto swap = [&] {
    fs::rename(granted, work_ / "swap" / "in.gdb.old");
    fs::rename(work_ / "swap" / "secret.gdb", granted);
  };
  const auto restore = [&] {
    fs::rename(granted, work_ / "swap" / "secret.gdb");
    fs::rename(work_ / "swap" / "in.gdb.old", granted);
  };
  const json scope = desktop_value("agent_scope_open", {{"path", granted.string()}});
  {
    SCOPED_TRACE("submit");
    bool swapped = false;
    set_thread_start_hook_for_testing([&](const std::string&) {
      if (swapped) return;
      swapped = true;
      swap();
    });
    const std::string job = submit_conversion(scope, ".", out_, "swapped.geojson", "filegdb", "geojson");
    ASSERT_FALSE(job.empty());
    const std::string status = wait_for_job(job);
    set_thread_start_hook_for_testing(nullptr);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(status, "failed");
    expect_no_secret(job, status);
    restore();
  }
  {
    SCOPED_TRACE("probe");
    int swaps = 0;
    set_probe_step_hook_for_testing([&](const std::string& step) {
      if (step != "checked" || swaps++ > 0) return;
      swap();
    });
    expect_probe_without_secret(scope, granted);
    set_probe_step_hook_for_testing(nullptr);
    EXPECT_EQ(swaps, 1);
  }
}

}  // namespace
}  // namespace yelt
