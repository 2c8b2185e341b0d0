// The input an agent's job converts is the one checked at submit, up to the
// engine's last read: a link swapped in after the check, before the engine
// starts, leads the real engine nowhere outside the folder that was checked.
// A geodatabase folder granted itself is read from beneath that folder only:
// neither a table in it linked to a folder beside it nor another folder put
// in its place is read, on submit, on retry or in a probe.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent_api/methods/session_methods/input_probe.h"
#include "agent_program_fixture.h"
#include "engine_vector/vector_fixtures.h"
#include "jobs/runs/job_thread.h"
#include "common/sqlite_db.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;
using testing::FixtureFeature;
using testing::features_of_kind;
using testing::read_file;
using testing::write_file;
using testing::write_fixture;

// A glTF of one triangle whose buffer rides in a data URI.
std::string triangle_gltf(int x) {
  return std::string(R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)") +
         R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)" +
         R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3",)" +
         R"("min":[0,0,0],"max":[)" + std::to_string(x) + R"(,1,0]}],)" +
         R"("bufferViews":[{"buffer":0,"byteLength":36}],"buffers":[{"byteLength":36,"uri":")" +
         "data:application/octet-stream;base64," + (x == 1 ? "AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"
                                                            : "AAAAAAAAAAAAAAAAAAAgQQAAAAAAAAAAAAAAAAAAgD8AAAAA") +
         R"("}]})";
}

std::string geojson_point(const std::string& name) {
  return R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":")" + name +
         R"("},"geometry":{"type":"Point","coordinates":[116.4,39.9]}}]})";
}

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

class AgentInputSwap : public testing::AgentProgramTest {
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

  // The job's stderr as the engine left it.
  std::string job_stderr(const std::string& job_id) {
    auto db = Database::open((data_folder() / "jobs.sqlite3").string());
    if (!db) return {};
    auto stmt = db->prepare("SELECT stderr FROM jobs WHERE job_id=?1");
    if (!stmt) return {};
    (*stmt).bind(1, job_id);
    auto row = (*stmt).step();
    if (!row || !*row) return {};
    auto text = (*stmt).text(0);
    return text ? *text : std::string();
  }
};

struct SwapCase {
  const char* name;
  const char* input;  // inside the granted folder "in"
  const char* src;
  const char* dst;
  std::function<void(const fs::path& in, const fs::path& secret)> plant;
  // Swaps in a link after the submit's check, before the engine starts.
  std::function<void(const fs::path& in, const fs::path& secret)> swap;
  const char* reason;  // what the engine says
};

// Each case ends "ready" with the outside file's content when the engine
// opens what the path names at its start.
TEST_F(AgentInputSwap, ALinkSwappedInBeforeTheEngineStartsIsNotFollowed) {
  const SwapCase cases[] = {
      {"a folder above the input", "sub/tri.obj", "obj", "glb",
       [](const fs::path& in, const fs::path& secret) {
         write_file(in / "sub" / "tri.obj", testing::kTriangleObj);
         write_file(secret / "tri.obj", "v 0 0 0\nv 9 0 0\nv 0 9 0\nf 1 2 3\n");
       },
       [](const fs::path& in, const fs::path& secret) {
         fs::rename(in / "sub", in / "sub.old");
         fs::create_directory_symlink(secret, in / "sub");
       },
       "no longer the folder that was checked"},
      {"the mesh input itself", "tri.gltf", "gltf", "glb",
       [](const fs::path& in, const fs::path& secret) {
         write_file(in / "tri.gltf", triangle_gltf(1));
         write_file(secret / "secret.gltf", triangle_gltf(10));
       },
       [](const fs::path& in, const fs::path& secret) {
         fs::remove(in / "tri.gltf");
         fs::create_symlink(secret / "secret.gltf", in / "tri.gltf");
       },
       "lies outside the input's folder"},
      {"the vector input itself", "places.geojson", "geojson", "kml",
       [](const fs::path& in, const fs::path& secret) {
         write_file(in / "places.geojson", geojson_point("public"));
         write_file(secret / "secret.geojson", geojson_point("secret"));
       },
       [](const fs::path& in, const fs::path& secret) {
         fs::remove(in / "places.geojson");
         fs::create_symlink(secret / "secret.geojson", in / "places.geojson");
       },
       "lies outside the input's folder"},
  };
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = work_ / c.name / "in";
    const fs::path secret = work_ / c.name / "secret";
    fs::create_directories(in);
    fs::create_directories(secret);
    c.plant(in, secret);
    const json scope = desktop_value("agent_scope_open", {{"path", in.string()}});
    bool swapped = false;
    set_thread_start_hook_for_testing([&](const std::string&) {
      if (swapped) return;
      swapped = true;
      c.swap(in, secret);
    });
    const std::string job = submit_conversion(scope, c.input, out_, std::string("out.") + c.dst, c.src, c.dst);
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(wait_for_job(job), "failed");
    set_thread_start_hook_for_testing(nullptr);
    EXPECT_TRUE(swapped);
    EXPECT_NE(job_stderr(job).find(c.reason), std::string::npos) << job_stderr(job);
  }
}


// A geodatabase granted as it is, with nothing swapped: the probe describes
// it and the job converts it.
TEST_F(AgentInputSwap, AGrantedGeodatabaseProbesAndConverts) {
  const fs::path granted = work_ / "plain" / "in.gdb";
  make_geodatabase(granted, features_of_kind("point"));
  const json scope = desktop_value("agent_scope_open", {{"path", granted.string()}});
  const json probed = answer("converter.input.probe", {{"scope_id", scope["scope_id"]}, {"path", granted.string()}});
  EXPECT_EQ(code_of(probed), "ok") << probed;
  for (const char* input : {".", "in.gdb"}) {
    const std::string path = std::string(input) == "." ? input : granted.string();
    const std::string job = submit_conversion(scope, path, out_, "plain.geojson", "filegdb", "geojson");
    ASSERT_FALSE(job.empty()) << input;
    EXPECT_EQ(wait_for_job(job), "ready") << input << ": " << job_stderr(job);
  }
}

// What the person granted is what is converted: another folder renamed into
// the granted folder's place after the approval, before the submit, is
// refused at submit, whether the input is the granted folder itself or a
// file deeper in it, and no job is made.
TEST_F(AgentInputSwap, AFolderRenamedIntoTheGrantedPlaceBeforeSubmitIsRefused) {
  struct Case {
    const char* name;
    const char* folder;  // the one granted
    std::string input;
    const char* src;
    const char* dst;
    std::function<void(const fs::path& granted, const fs::path& other)> plant;
  };
  const std::vector<Case> cases = {
      {"the granted geodatabase itself", "in.gdb", ".", "filegdb", "geojson",
       [&](const fs::path& granted, const fs::path& other) {
         make_geodatabase(granted, features_of_kind("point"));
         make_geodatabase(other, secret_points());
       }},
      {"a file in a folder of the granted one", "in", "sub/tri.obj", "obj", "glb",
       [](const fs::path& granted, const fs::path& other) {
         write_file(granted / "sub" / "tri.obj", testing::kTriangleObj);
         write_file(other / "sub" / "tri.obj", "v 0 0 0\nv 9 0 0\nv 0 9 0\nf 1 2 3\n");
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path granted = work_ / ("renamed-" + std::to_string(++round)) / c.folder;
    const fs::path other = granted.parent_path() / ("other-" + std::string(c.folder));
    c.plant(granted, other);
    const json scope = desktop_value("agent_scope_open", {{"path", granted.string()}});
    const json plan = create_plan(scope, c.input, out_, std::string("renamed.") + c.dst, c.src, c.dst)
                          .value("result", json::object());
    ASSERT_TRUE(plan.contains("plan_id")) << plan;
    desktop_value("agent_decide_plan", {{"planId", plan["plan_id"]}, {"decision", "approved"}});
    fs::rename(granted, granted.string() + ".old");
    fs::rename(other, granted);
    const json submitted = answer("converter.job.submit", {{"plan_id", plan["plan_id"]},
                                                           {"approval_id", plan["approval_id"]},
                                                           {"idempotency_key", "renamed-" + std::to_string(round)}});
    EXPECT_EQ(code_of(submitted), "agent.scope.root_unavailable") << submitted;
    EXPECT_TRUE(call("converter.job.list", json::object())["items"].empty());
  }
}

// The first run finds the linked table missing; once a geodatabase stands
// beside the granted one, neither a retry, nor a new submit, nor a probe reads
// the table through the link.
TEST_F(AgentInputSwap, ATableLinkedToAGeodatabaseBesideTheGrantedOneIsNotRead) {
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
TEST_F(AgentInputSwap, AnotherFolderPutInPlaceOfTheGrantedOneIsNotRead) {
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
