/*
 * Tests `vec::probe` on fixture inputs of every supported format. It must report the format,
 * counts, geometry types, EPSG code and a longitude/latitude bounding box for each. A shapefile's
 * size must include its side files. Non-vector inputs must yield no answer. Truncated or empty
 * vector inputs must throw an engine error that says why.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vector_conversion.h"
#include "vector_fixtures.h"

namespace yelt::testing {
namespace {

namespace fs = std::filesystem;
namespace vec = yelt::engine::vector;

// One format's fixture together with the answer `probe` is expected to give for it.
struct ProbeCase {
  std::string format;
  std::vector<FixtureFeature> features;
  int layers;
  std::vector<std::string> geometry_types;
  nlohmann::json epsg;  // of the first layer's coordinate system
};

TEST(VectorProbe, DescribesEachInputKind) {
  const std::vector<ProbeCase> cases = {
      {"geojson", mixed_features(), 1, {"LineString", "MultiPolygon", "Point", "Polygon"}, 4326},
      {"shp", features_of_kind("point"), 1, {"Point"}, 32650},
      {"kml", mixed_features(), 1, {"LineString", "MultiPolygon", "Point", "Polygon"}, 4326},
      {"kmz", features_of_kind("line"), 1, {"LineString"}, 4326},
      // The geodatabase writer stores lines as multi-lines.
      {"filegdb", mixed_features(), 3, {"MultiLineString", "MultiPolygon", "Point"}, 4548},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    TempDir dir;
    // Each case writes into its own temporary folder, so the shapefile and geodatabase side files
    // of different cases never mix.
    const fs::path input = write_fixture(dir / "in", c.format, c.features);
    const auto answer = vec::probe(input);
    ASSERT_TRUE(answer.has_value());
    const auto& info = *answer;
    EXPECT_EQ(info.at("format"), c.format);
    // The count is summed over all layers, so the geodatabase's three layers must together hold
    // all seven features.
    EXPECT_EQ(info.at("feature_count"), c.features.size());
    EXPECT_EQ(info.at("layer_count"), c.layers);
    EXPECT_EQ(info.at("geometry_types"), nlohmann::json(c.geometry_types));
    EXPECT_GT(info.at("size_bytes").get<std::uint64_t>(), 0u);
    ASSERT_TRUE(info.at("crs").is_object()) << info.dump();
    EXPECT_EQ(info.at("crs").at("epsg"), c.epsg) << info.dump();

    // The box is in longitude/latitude and holds every feature.
    EXPECT_EQ(info.at("bbox_crs"), "EPSG:4326");
    const auto& box = info.at("bbox");
    ASSERT_EQ(box.size(), 4u);
    // Every feature's bounding-box centre must lie inside the reported box, even for inputs stored
    // in projected systems.
    for (const auto& f : c.features) {
      EXPECT_LE(box[0].get<double>(), f.lon);
      EXPECT_LE(box[1].get<double>(), f.lat);
      EXPECT_GE(box[2].get<double>(), f.lon);
      EXPECT_GE(box[3].get<double>(), f.lat);
    }
    // All fixtures lie between longitude 116 and 117, so a box still in projected units would fail
    // these bounds.
    EXPECT_GT(box[0].get<double>(), 116.0);
    EXPECT_LT(box[2].get<double>(), 117.0);
  }
}

TEST(VectorProbe, ShapefileSizeCountsItsSideFiles) {
  TempDir dir;
  const fs::path input = write_fixture(dir / "in", "shp", features_of_kind("point"));
  const auto answer = vec::probe(input);
  ASSERT_TRUE(answer);
  std::uintmax_t expected = 0;
  // These are the files the shapefile translation produces, including the .cpg written for UTF-8
  // encoding.
  for (std::string ext : {".shp", ".shx", ".dbf", ".prj", ".cpg"}) {
    expected += fs::file_size(fs::path(input).replace_extension(ext));
  }
  EXPECT_EQ(answer->at("size_bytes"), expected);  // and not source.geojson, which shares the stem
}

TEST(VectorProbe, LeavesOtherInputsAlone) {
  TempDir dir;
  write_file(dir / "model.obj", "v 0 0 0\n");
  write_file(dir / "tileset.json", R"({"asset":{"version":"1.1"},"geometricError":1,"root":{}})");
  // An absent answer, rather than an exception, means the input is not a vector file.
  EXPECT_FALSE(vec::probe(dir / "model.obj").has_value());
  EXPECT_FALSE(vec::probe(dir / "tileset.json").has_value());
}

TEST(VectorProbe, BrokenVectorInputsAnswerWhy) {
  TempDir dir;
  const std::string valid = geojson_text(mixed_features());
  // Keeping only the first third of the text leaves unbalanced JSON, so GDAL cannot read it.
  write_file(dir / "cut.geojson", valid.substr(0, valid.size() / 3));
  write_file(dir / "empty.kml", "");
  for (const auto& [file, message] : std::vector<std::pair<std::string, std::string>>{
           {"cut.geojson", "cannot read cut.geojson"}, {"empty.kml", "input file is empty"}}) {
    SCOPED_TRACE(file);
    // Any exception other than `EngineError` escapes this loop, and gtest reports it as a failure.
    try {
      vec::probe(dir / file);
      ADD_FAILURE() << "probed";
    } catch (const engine::EngineError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace yelt::testing
