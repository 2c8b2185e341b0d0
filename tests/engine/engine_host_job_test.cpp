// Jobs through the host's own store, run by this engine: a textured OBJ ends
// "ready" with a previewable artifact; a cancelled large conversion leaves no
// output.
#include <gtest/gtest.h>

#include "common/engine_files.h"
#include "engine/engine_fixtures.h"
#include "jobs/runs/job_submission.h"
#include "run_fixture.h"

namespace yelt::testing {
namespace {
namespace fs = std::filesystem;

using EngineHostJob = JobRunTest;

TEST_F(EngineHostJob, TexturedObjEndsReadyWithPreviewableArtifact) {
  const fs::path input = write_textured_obj(dir / "in");
  struct Target {
    const char* to;
    const char* output;
    const char* staged;
  };
  for (const Target& t : {Target{"3dtiles", "", "artifact"}, Target{"glb", "/x/model.glb", "artifact.glb"},
                          Target{"gltf", "/x/scene.gltf", "scene.gltf"}}) {
    ConversionRequest r = request(t.to, json{{"anchor_lon", 114.05}, {"anchor_lat", 22.55}}, t.output);
    r.input = input.string();
    if (std::string(t.to) != "3dtiles") r.params = json::object();
    auto submitted = submit_job(*store, r);
    ASSERT_TRUE(submitted) << submitted.error();
    const JobRecord done = wait_done(submitted->job_id);
    ASSERT_EQ(done.status, "ready") << t.to << ": " << done.message << " / " << done.stderr_text;
    EXPECT_EQ(done.output, (attempt_dir(submitted->job_id, 1) / t.staged).string());
    EXPECT_EQ(done.progress, 100);
    const json summary = json::parse(done.stdout_text);
    EXPECT_EQ(summary["success"], true);
    EXPECT_EQ(summary["triangle_count"], 12);
    EXPECT_EQ(summary["texture_count"], 1);
    EXPECT_GE(summary["tile_count"].get<int>(), std::string(t.to) == "gltf" ? 1 : 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE job_id=?1 AND previewable=1 AND state='ready'", submitted->job_id), 1)
        << t.to;
  }
}

TEST_F(EngineHostJob, BadInputFailsTheJobWithTheEngineReason) {
  ConversionRequest r = request("glb", json::object());
  // Lines alone: nothing a glb output could show.
  write_file(dir / "in" / "lines.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nl 1 2\n");
  r.input = (dir / "in" / "lines.obj").string();
  auto submitted = submit_job(*store, r);
  ASSERT_TRUE(submitted);
  const JobRecord done = wait_done(submitted->job_id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.message, "conversion failed");
  EXPECT_NE(done.stderr_text.find("the obj input holds no triangle mesh"), std::string::npos) << done.stderr_text;
  EXPECT_EQ(json::parse(done.stdout_text)["success"], false);
  EXPECT_FALSE(fs::exists(attempt_dir(submitted->job_id, 1) / "artifact.glb"));
}

TEST_F(EngineHostJob, CancelledLargeConversionEndsWithoutOutput) {
  ConversionRequest r = request("3dtiles", json::object());
  r.input = write_grid_obj(dir / "in", 500).string();
  auto submitted = submit_job(*store, r);
  ASSERT_TRUE(submitted);
  const std::string id = submitted->job_id;
  ASSERT_TRUE(eventually([&] { return fs::exists(attempt_dir(id, 1) / engine_files::kProgress); }, std::chrono::seconds(60)));
  auto cancelled = request_cancel(*store, id);
  ASSERT_TRUE(cancelled && *cancelled);
  const JobRecord done = wait_done(id);
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_FALSE(fs::exists(attempt_dir(id, 1) / "artifact"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE job_id=?1", id), 0);
}

}  // namespace
}  // namespace yelt::testing
