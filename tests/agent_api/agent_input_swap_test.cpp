// The input an agent's job converts is the one checked at submit, up to the
// engine's last read: a link swapped in after the check, before the engine
// starts, leads the real engine nowhere outside the folder that was checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "agent_program_fixture.h"
#include "jobs/runs/job_thread.h"
#include "common/sqlite_db.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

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

class AgentInputSwap : public testing::AgentProgramTest {
 protected:
  void SetUp() override {
    AgentProgramTest::SetUp();
    fs::create_directories(work_ / "out");
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(pair_agent());
  }
  void TearDown() override {
    set_thread_start_hook_for_testing(nullptr);
    AgentProgramTest::TearDown();
  }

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
  const json out = desktop_value("agent_output_scope_open", {{"path", (work_ / "out").string()}});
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
    const std::string job = submit_conversion(scope, c.input, out, std::string("out.") + c.dst, c.src, c.dst);
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(wait_for_job(job), "failed");
    set_thread_start_hook_for_testing(nullptr);
    EXPECT_TRUE(swapped);
    EXPECT_NE(job_stderr(job).find(c.reason), std::string::npos) << job_stderr(job);
  }
}

}  // namespace
}  // namespace yelt
