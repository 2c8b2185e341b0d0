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

// Submits GeoJSON conversions through the host's store and waits until each job is ready.
TEST_F(VectorEngineJob, GeoJsonToKmlAndShapefileEndReady) {
  struct Target {
    const char* to;
    const char* output;
    const char* staged;
    std::vector<FixtureFeature> features;
  };
  // The staged file is "artifact" plus the requested output's extension, keeping its case (.SHP),
  // or .shp when no output path is given; the non-ASCII KML name does not carry into the staged
  // name.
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
    // The output the host registers must be the staged file of attempt 1.
    EXPECT_EQ(done.output, staged.string());
    // The engine's stdout must hold the JSON summary, with success and the feature count.
    const json summary = json::parse(done.stdout_text);
    EXPECT_EQ(summary["success"], true);
    EXPECT_EQ(summary["feature_count"], t.features.size());
    // Exactly one ready artifact row may exist for the job.
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE job_id=?1 AND state='ready'", submitted->job_id), 1);
    const ReadBack back = read_vector_back(staged);
    EXPECT_EQ(back.feature_count, static_cast<int>(t.features.size()));
    EXPECT_EQ(back.by_code.at(1).name, t.features.front().name);
  }
}

// Probes a three-layer geodatabase and checks the reported format, counts and the EPSG code of its
// system.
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

// GDAL's LIBKML reader dies on a 3D model inside a multi-geometry (valid KML): every conversion and the probe of such
// a document end with a result record saying what is wrong, never with the engine killed.
TEST(VectorEngineKmlInput, AModelInsideAMultiGeometryIsRefusedWithAResult) {
  const std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Placemark><name>both</name><MultiGeometry>
<Point><coordinates>116.4,39.9</coordinates></Point>
<Model><Location><longitude>116.4</longitude><latitude>39.9</latitude></Location></Model></MultiGeometry></Placemark></kml>)";
  for (const std::string source : {"kml", "kmz"}) {
    TempDir dir;
    // The same document is used as plain KML and packed as KMZ; in the KMZ case the error also
    // names doc.kml inside the archive.
    const fs::path input = kml_input(dir / "in", "model", doc, source == "kmz");
    const std::string reason = "cannot read model." + source + " as " + (source == "kml" ? "KML" : "KMZ") +
                               ": it holds a 3D model (<Model>) inside a <MultiGeometry> (line 4" +
                               (source == "kml" ? "" : " of doc.kml") + "), which the KML reader cannot take";
    for (const std::string target : {"geojson", "shp", "kml", "kmz"}) {
      if (target == source) continue;
      SCOPED_TRACE(source + " to " + target);
      const EngineRun run = convert(dir / target, input, source, target, dir / target / ("out." + target));
      // Exit code 1 with a result object shows that the engine refused the input rather than being
      // killed.
      EXPECT_EQ(run.status.code, 1) << run.stderr_text;
      ASSERT_TRUE(run.result.is_object()) << run.stderr_text;
      EXPECT_EQ(run.result.at("success"), false);
      EXPECT_NE(run.result.at("error").get<std::string>().find(reason), std::string::npos) << run.result.dump();
    }
    SCOPED_TRACE("probe of " + source);
    // The second argument names the file the probe's result record is read from.
    const EngineRun probe = run_engine({"probe", "--input", input.string(), "--output", (dir / "probe.json").string()},
                                       dir / "probe.json");
    EXPECT_EQ(probe.status.code, 1) << probe.stderr_text;
    ASSERT_TRUE(probe.result.is_object()) << probe.stderr_text;
    EXPECT_NE(probe.result.at("error").get<std::string>().find(reason), std::string::npos) << probe.result.dump();
  }
}

}  // namespace
}  // namespace yelt::testing
