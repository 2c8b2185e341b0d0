// Vector jobs through the host's own store, run by the real engine program: the output the host registers is
// the one OGR reads back, and the probe command describes a vector input.
#include <gtest/gtest.h>

#include "engine/engine_fixtures.h"
#include "jobs/runs/job_submission.h"
#include "run_fixture.h"
#include "vector_fixtures.h"

namespace yelt::testing {
namespace {
namespace fs = std::filesystem;

using VectorEngineJob = JobRunTest;

TEST_F(VectorEngineJob, GeoJsonToKmlAndShapefileEndReady) {
  struct Target {
    const char* to;
    const char* output;
    const char* staged;
    std::vector<FixtureFeature> features;
  };
  for (const Target& t : {Target{"kml", "/x/城市.kml", "artifact.kml", mixed_features()},
                          Target{"shp", "", "artifact.shp", features_of_kind("point")},
                          Target{"shp", "/x/Result.SHP", "artifact.SHP", features_of_kind("point")}}) {
    SCOPED_TRACE(t.to);
    ConversionRequest r = request(t.to, json::object(), t.output);
    r.input = write_fixture(dir / "in" / t.to, "geojson", t.features).string();
    r.format = "geojson";
    auto submitted = submit_job(*store, r);
    ASSERT_TRUE(submitted) << submitted.error();
    const JobRecord done = wait_done(submitted->job_id);
    ASSERT_EQ(done.status, "ready") << done.message << " / " << done.stderr_text;
    const fs::path staged = attempt_dir(submitted->job_id, 1) / t.staged;
    EXPECT_EQ(done.output, staged.string());
    const json summary = json::parse(done.stdout_text);
    EXPECT_EQ(summary["success"], true);
    EXPECT_EQ(summary["feature_count"], t.features.size());
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE job_id=?1 AND state='ready'", submitted->job_id), 1);
    const ReadBack back = read_vector_back(staged);
    EXPECT_EQ(back.feature_count, static_cast<int>(t.features.size()));
    EXPECT_EQ(back.by_code.at(1).name, t.features.front().name);
  }
}

TEST(VectorEngineProbe, DescribesAGeodatabaseFolder) {
  TempDir dir;
  const fs::path input = write_fixture(dir / "in", "filegdb", mixed_features());
  const EngineRun run = run_engine({"probe", "--input", input.string(), "--output", (dir / "probe.json").string()});
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  const json probe = json::parse(read_file(dir / "probe.json"));
  EXPECT_EQ(probe["format"], "filegdb");
  EXPECT_EQ(probe["feature_count"], mixed_features().size());
  EXPECT_EQ(probe["layer_count"], 3);
  EXPECT_EQ(probe["crs"]["epsg"], 4548);
}

}  // namespace
}  // namespace yelt::testing
