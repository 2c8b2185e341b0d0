/*
 * Exercises vec::convert, which turns a vector file in one format into another, over every
 * direction the engine declares between GeoJSON, shapefile, KML, KMZ and file geodatabase. Each
 * test writes fixtures into a TempDir, converts them and reads the result back through
 * read_vector_back or GDAL, comparing feature counts, attributes, coordinates and the returned
 * summary's counts and warnings. conversion_error turns a failed run into its one-line message,
 * and entries lists an output folder so tests can require that a failed or stopped run leaves
 * nothing behind. The parameterised suite is built from vector_directions, so any direction added
 * to the engine gets its own case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "jobs/artifacts/output_validation.h"
#include "engine_directions.h"
#include "engine_formats.h"
#include "support/temp_dir.h"
#include "vector_conversion.h"
#include "vector_fixtures.h"

namespace yelt::testing {
namespace {

namespace fs = std::filesystem;
namespace vec = yelt::engine::vector;

// Everything in `folder` apart from the inputs: what a run left behind.
std::set<std::string> entries(const fs::path& folder) {
  // A set keeps the names sorted and unique, so tests compare the whole folder with one EXPECT_EQ
  // regardless of listing order.
  std::set<std::string> names;
  // Not recursive: a subfolder shows up by its own name only, which is enough to make an "empty"
  // check fail.
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// For example "shp" gives "out.shp", "kml" gives "out.kml", "json" gives "out.json", and "geojson"
// also gives "out.json".
std::string output_name(const std::string& target) {
  // The host names a GeoJSON output after the user's choice, often ".json".
  return target == "geojson" ? "out.json" : "out." + target;
}

// The one line a conversion fails with; empty when it succeeded.
std::string conversion_error(const fs::path& input, const std::string& source, const std::string& target,
                             const fs::path& output, const engine::ProgressFn& progress = nullptr) {
  // Options are passed as an empty object; only the engine's two exception kinds are turned into
  // text, so any other exception still escapes and fails the calling test.
  try {
    vec::convert(input, source, target, output, {}, progress);
    return {};
  } catch (const engine::StopRequested& e) {
    // A stop yields its message too, so stop tests compare it against
    // engine::StopRequested().what().
    return e.what();
  } catch (const engine::EngineError& e) {
    return e.what();
  }
}

// Keeps only directions whose source is not a mesh input; the same list drives the coverage test
// and the parameterised suite below.
std::vector<engine::EngineDirection> vector_directions() {
  std::vector<engine::EngineDirection> out;
  for (const auto& d : engine::engine_directions()) {
    if (!engine::is_mesh_input(d.source)) out.push_back(d);
  }
  return out;
}

// Every other pair gets mixed_features; a shapefile target fed mixed kinds is refused ("mixes
// points, lines, polygons" below), so shapefile cases must stay single-kind.
std::vector<FixtureFeature> fixture_features(const std::string& source, const std::string& target) {
  // A shapefile holds one kind of geometry: shapefile sources and targets use the points alone.
  if (source == "shp" || target == "shp") return features_of_kind("point");
  return mixed_features();
}

// The declared vector directions must be exactly this set, so a missing or extra direction fails
// here.
TEST(VectorDirections, CoverEveryPairOfDistinctFormats) {
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& d : vector_directions()) got.insert({d.source, d.target});
  std::set<std::pair<std::string, std::string>> want;
  // Five sources times four targets, minus the four same-format pairs, gives 16 directions;
  // filegdb appears only as a source.
  for (std::string s : {"geojson", "shp", "kml", "kmz", "filegdb"}) {
    for (std::string t : {"geojson", "shp", "kml", "kmz"}) {
      if (s != t) want.insert({s, t});
    }
  }
  EXPECT_EQ(got, want);
}

// One case per direction the module declares, so each runs on its own and a new direction is tested at once.
class EveryDirection : public ::testing::TestWithParam<engine::EngineDirection> {};

// One full round trip per direction: fixture in, convert with a progress callback, then check the
// summary, progress, host validation, leftover files and every feature read back.
TEST_P(EveryDirection, KeepsFeaturesAttributesAndPlaces) {
  const engine::EngineDirection& direction = GetParam();
  TempDir dir;
  const auto features = fixture_features(direction.source, direction.target);
  const fs::path input = write_fixture(dir / "in", direction.source, features);
  const fs::path out_dir = dir / "out";
  fs::create_directories(out_dir);
  const fs::path output = out_dir / output_name(direction.target);

  // Every reported percentage is recorded; returning true lets the run carry on.
  std::vector<double> percents;
  const auto outcome = vec::convert(input, direction.source, direction.target, output, nlohmann::json::object(),
                                    [&](double p, const std::string&) {
                                      percents.push_back(p);
                                      return true;
                                    });
  // The summary's feature_count must equal the fixture size, so no feature may be dropped or
  // duplicated.
  EXPECT_EQ(outcome.at("feature_count"), features.size());
  EXPECT_TRUE(outcome.at("warnings").is_array());
  ASSERT_FALSE(percents.empty());
  // The last report must be exactly 100, so a run that ends without a final report fails.
  EXPECT_EQ(percents.back(), 100.0);

  // The host's own check accepts it, and nothing but the output is left beside it.
  EXPECT_TRUE(yelt::output_is_valid(output.string(), direction.target));
  // Any target except a shapefile must leave exactly one file, named as output_name chose.
  std::set<std::string> expected_files = {output.filename().string()};
  // A shapefile must leave exactly these five files, no more and no fewer.
  if (direction.target == "shp") expected_files = {"out.shp", "out.shx", "out.dbf", "out.prj", "out.cpg"};
  EXPECT_EQ(entries(out_dir), expected_files);
  if (direction.target == "shp") {
    // The .cpg must hold exactly "UTF-8", with no trailing newline.
    EXPECT_EQ(read_file(out_dir / "out.cpg"), "UTF-8");
  }

  // ASSERT stops here if the output cannot be opened, since the checks below would be meaningless.
  const ReadBack back = read_vector_back(output);
  ASSERT_TRUE(back.opened);
  EXPECT_EQ(back.feature_count, static_cast<int>(features.size()));
  // Features are matched by their code attribute rather than by order, because formats may reorder
  // them.
  for (const auto& want : features) {
    SCOPED_TRACE(want.code);
    auto found = back.by_code.find(want.code);
    // ASSERT keeps the lookup from being dereferenced when a code is missing.
    ASSERT_NE(found, back.by_code.end());
    EXPECT_EQ(found->second.name, want.name);
    EXPECT_EQ(found->second.note, want.note);
    ASSERT_TRUE(found->second.has_geometry);
    // A tolerance of 1e-5 degrees allows for rounding in the text formats while still catching any
    // shift or reprojection.
    EXPECT_NEAR(found->second.lon, want.lon, 1e-5);
    EXPECT_NEAR(found->second.lat, want.lat, 1e-5);
  }
}

// Each case is named source_to_target, for example shp_to_kmz.
INSTANTIATE_TEST_SUITE_P(VectorConversion, EveryDirection, ::testing::ValuesIn(vector_directions()),
                         [](const ::testing::TestParamInfo<engine::EngineDirection>& info) {
                           return info.param.source + "_to_" + info.param.target;
                         });

// The geodatabase fixture holds three layers: KML must keep them as three, GeoJSON must merge them
// into one.
TEST(VectorConversion, GeodatabaseLayersStayApartInKmlAndMergeIntoGeoJson) {
  TempDir dir;
  const fs::path input = write_fixture(dir / "in", "filegdb", mixed_features());

  const auto kml = vec::convert(input, "filegdb", "kml", dir / "out.kml", {}, nullptr);
  EXPECT_EQ(kml.at("layer_count"), 3);
  EXPECT_EQ(read_vector_back(dir / "out.kml").layer_names.size(), 3u);

  // "gdb" and "GeoJSON" differ from the direction ids, so this call also requires convert to
  // accept those spellings.
  const auto geojson = vec::convert(input, "gdb", "GeoJSON", dir / "out.geojson", {}, nullptr);
  EXPECT_EQ(geojson.at("layer_count"), 1);
  EXPECT_EQ(geojson.at("feature_count"), mixed_features().size());
  // The geodatabase is reprojected for GeoJSON, and the merge must be reported in a warning
  // containing "merged".
  EXPECT_TRUE(geojson.at("reprojected_to_wgs84").get<bool>());
  EXPECT_NE(geojson.at("warnings").dump().find("merged"), std::string::npos);
}

// Polygons from the geodatabase go into a shapefile, which keeps the source projection instead of
// being reprojected.
TEST(VectorConversion, ShapefileKeepsItsProjectionAndNamesTheTrioByTheShpExtension) {
  TempDir dir;
  const fs::path input = write_fixture(dir / "in", "filegdb", features_of_kind("polygon"));
  fs::create_directories(dir / "out");
  // The host may name the output without the .shp extension; the trio is named by the shapefile's base.
  const auto outcome = vec::convert(input, "filegdb", "shp", dir / "out" / "result", {}, nullptr);
  EXPECT_TRUE(yelt::output_is_valid((dir / "out" / "result").string(), "shp"));
  EXPECT_FALSE(outcome.at("reprojected_to_wgs84").get<bool>());
  const std::string prj = read_file(dir / "out" / "result.prj");
  // The .prj must still name the geodatabase's CGCS2000 system; on failure its text is printed.
  EXPECT_NE(prj.find("CGCS2000"), std::string::npos) << prj;
  // The shapefile is read back by its .shp name and must hold 2 features.
  EXPECT_EQ(read_vector_back(dir / "out" / "result.shp").feature_count, 2);
}

TEST(VectorConversion, ShapefileTargetNamedInCapitalsIsWrittenUnderThatName) {
  TempDir dir;
  const fs::path input = write_fixture(dir / "in", "geojson", features_of_kind("point"));
  fs::create_directories(dir / "out");
  // The output name keeps its capital .SHP; the conversion must succeed and the files must be
  // readable at exactly that path.
  const fs::path output = dir / "out" / "Result.SHP";
  ASSERT_EQ(conversion_error(input, "geojson", "shp", output), "");
  EXPECT_TRUE(yelt::output_is_valid(output.string(), "shp"));
  EXPECT_EQ(read_vector_back(output).feature_count, static_cast<int>(features_of_kind("point").size()));
}

TEST(VectorConversion, ShapefileWithoutProjectionIsTakenAsLonLatOnlyWhenItCanBe) {
  // Both lon/lat targets are checked: metres without a system are refused, degrees without a
  // system pass with a warning.
  for (const std::string target : {"geojson", "kml"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    // Metres of UTM zone 50: far outside longitude and latitude.
    const fs::path metres = write_fixture(dir / "metres", "shp", features_of_kind("point"));
    // Removing the .prj leaves the shapefile without any coordinate system.
    fs::remove(fs::path(metres).replace_extension(".prj"));
    fs::create_directories(dir / "out");
    const std::string error = conversion_error(metres, "shp", target, dir / "out" / ("a." + target));
    EXPECT_NE(error.find("has no coordinate system and its coordinates (x "), std::string::npos) << error;
    // The refusal must leave the output folder empty.
    EXPECT_TRUE(entries(dir / "out").empty());

    // Degrees: written as they are, with a word about it.
    const fs::path degrees = dir / "degrees" / "points.shp";
    fs::create_directories(degrees.parent_path());
    // The degree shapefile is made by converting a GeoJSON point fixture, whose coordinates are
    // longitude and latitude.
    ASSERT_EQ(conversion_error(write_fixture(dir / "src", "geojson", features_of_kind("point")), "geojson", "shp",
                               degrees),
              "");
    // Its .prj is removed too, so it differs from the metres case only in its coordinate values.
    fs::remove(fs::path(degrees).replace_extension(".prj"));
    const auto summary = vec::convert(degrees, "shp", target, dir / "out" / ("b." + target), {}, nullptr);
    EXPECT_NE(summary.at("warnings").dump().find("taken as WGS 84 longitude and latitude"), std::string::npos)
        << summary.dump();
    const ReadBack back = read_vector_back(dir / "out" / ("b." + target));
    ASSERT_EQ(back.feature_count, static_cast<int>(features_of_kind("point").size()));
    // Longitude must come out unchanged within 1e-5, showing the values were taken as they are,
    // not transformed.
    EXPECT_NEAR(back.by_code.begin()->second.lon, features_of_kind("point").front().lon, 1e-5);
  }
}

// A layer that claims a geographic system is refused as one without a system is when its coordinates cannot be
// longitude and latitude: GDAL gives every GeoJSON without "crs" WGS 84 (Web-Mercator metres here), and a .prj can
// say WGS 84 over projected metres.
TEST(VectorConversion, CoordinatesClaimedAsLonLatAreRefusedWhenTheyCannotBe) {
  // Three inputs: Web-Mercator metres in GeoJSON with no "crs", UTM metres in a shapefile, and a
  // true lon/lat point shapefile.
  TempDir dir;
  const fs::path mercator = dir / "in" / "mercator.geojson";
  write_file(mercator, R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"code":1},)"
                       R"("geometry":{"type":"Point","coordinates":[-19592312.5,6003000.25]}}]})");
  const fs::path utm = write_fixture(dir / "utm", "shp", features_of_kind("point"));
  const fs::path lon_lat = dir / "wgs84" / "p.shp";
  write_wkt_layer(lon_lat, "ESRI Shapefile", "p", {"POINT (116.4 39.9)"});
  // Overwriting the UTM shapefile's .prj with the WGS 84 one makes it claim degrees over metres.
  fs::copy_file(fs::path(lon_lat).replace_extension(".prj"), fs::path(utm).replace_extension(".prj"),
                fs::copy_options::overwrite_existing);
  struct Case {
    fs::path input;
    const char* source;
    const char* target;
    const char* said;
  };
  // The first case gives the full message with its range; a single point gives equal minimum and
  // maximum. The layer name comes from the file stem for GeoJSON, and is "source" in the fixture
  // shapefile.
  const std::vector<Case> cases = {
      {mercator, "geojson", "kml",
       "layer mercator claims the geographic coordinate system WGS 84, but its coordinates (x -19592312.5 to "
       "-19592312.5, y 6003000.25 to 6003000.25) are not longitude and latitude"},
      {mercator, "geojson", "kmz", "layer mercator claims the geographic coordinate system WGS 84, but"},
      {utm, "shp", "geojson", "layer source claims the geographic coordinate system WGS 84, but"},
      {utm, "shp", "kml", "layer source claims the geographic coordinate system WGS 84, but"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " to " + c.target);
    // Each case gets its own output folder under source/target, so the emptiness check covers that
    // case alone.
    const fs::path out = dir / "out" / c.source / c.target;
    fs::create_directories(out);
    const std::string error = conversion_error(c.input, c.source, c.target, out / (std::string("a.") + c.target));
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_TRUE(entries(out).empty());
  }
  // Degrees that claim WGS 84 pass without a word.
  const auto summary = vec::convert(lon_lat, "shp", "kml", dir / "out" / "p.kml", {}, nullptr);
  EXPECT_EQ(summary.at("warnings"), nlohmann::json::array()) << summary.dump();
  EXPECT_EQ(read_vector_back(dir / "out" / "p.kml").feature_count, 1);
}

// World data reaches the edges of longitude and latitude give or take a rounding hair (a common map of the
// world's countries has a vertex at 180.00000000000006): such a layer is converted, the hair written on the edge.
// Polygons around the poles and lines across the antimeridian, as GeoJSON and as a shapefile under WGS 84.
TEST(VectorConversion, CoordinatesARoundingHairBeyondTheEdgesAreWrittenOnThem) {
  // Three features whose vertices pass the edges by rounding hairs on both longitude and latitude,
  // including the poles.
  const std::vector<std::string> world = {
      "POLYGON ((-180 -90.00000000000001,180.00000000000006 -90.00000000000001,180.00000000000006 -60,-180 -60,"
      "-180 -90.00000000000001))",
      "MULTIPOLYGON (((170 -20,180.00000000000006 -20,180.00000000000006 -15,170 -20)),"
      "((-180.00000000000003 -20,-170 -20,-180.00000000000003 -15,-180.00000000000003 -20)))",
      "POLYGON ((0 80,90 80,180 89.99999999999999,-90 90.00000000000001,0 80))"};
  TempDir dir;
  const fs::path shapefile = dir / "shp" / "world.shp";
  // The shapefile is written through GDAL, which keeps the hairs in its binary doubles.
  write_wkt_layer(shapefile, "ESRI Shapefile", "world", world);
  // Written by hand: GDAL's GeoJSON writer would round the hairs away.
  const fs::path geojson = dir / "geojson" / "world.geojson";
  write_file(geojson, R"({"type":"FeatureCollection","features":[
    {"type":"Feature","properties":{"code":1},"geometry":{"type":"Polygon","coordinates":[[[-180,-90.00000000000001],
      [180.00000000000006,-90.00000000000001],[180.00000000000006,-60],[-180,-60],[-180,-90.00000000000001]]]}},
    {"type":"Feature","properties":{"code":2},"geometry":{"type":"MultiPolygon","coordinates":[
      [[[170,-20],[180.00000000000006,-20],[180.00000000000006,-15],[170,-20]]],
      [[[-180.00000000000003,-20],[-170,-20],[-180.00000000000003,-15],[-180.00000000000003,-20]]]]}},
    {"type":"Feature","properties":{"code":3},"geometry":{"type":"Polygon","coordinates":[[[0,80],[90,80],
      [180,89.99999999999999],[-90,90.00000000000001],[0,80]]]}}]})");
  // Guards the fixture itself: if the hair is missing from the file, the checks below prove
  // nothing.
  ASSERT_NE(read_file(geojson).find("180.00000000000006"), std::string::npos) << read_file(geojson);
  // Two sources, each into the three other formats: six runs in total.
  for (const auto& [input, source] : {std::pair{shapefile, "shp"}, std::pair{geojson, "geojson"}}) {
    for (const std::string target : {"kml", "kmz", "geojson", "shp"}) {
      if (target == source) continue;
      SCOPED_TRACE(std::string(source) + " to " + target);
      const fs::path output = dir / "out" / source / ("world." + target);
      fs::create_directories(output.parent_path());
      nlohmann::json summary;
      // The conversion must not throw at all; refusing the layer would fail here.
      ASSERT_NO_THROW(summary = vec::convert(input, source, target, output, {}, nullptr));
      // Writing a hair onto the edge is silent: the warnings array must be empty.
      EXPECT_EQ(summary.at("warnings"), nlohmann::json::array()) << summary.dump();
      EXPECT_EQ(read_vector_back(output).feature_count, 3);
      GDALDatasetUniquePtr back(GDALDataset::Open(output.c_str(), GDAL_OF_VECTOR));
      ASSERT_TRUE(back);
      // The envelope is merged over every feature of every layer, since KML output may hold more
      // than one layer.
      OGREnvelope extent;
      for (OGRLayer* layer : back->GetLayers()) {
        for (auto& feature : *layer) {
          OGREnvelope one;
          feature->GetGeometryRef()->getEnvelope(&one);
          extent.Merge(one);
        }
      }
      // Lon/lat targets get the edges; a shapefile keeps the coordinates as they came.
      const bool lon_lat = target != "shp";
      EXPECT_EQ(extent.MinX, lon_lat ? -180 : -180.00000000000003);
      EXPECT_EQ(extent.MaxX, lon_lat ? 180 : 180.00000000000006);
      EXPECT_EQ(extent.MinY, lon_lat ? -90 : -90.00000000000001);
      EXPECT_EQ(extent.MaxY, lon_lat ? 90 : 90.00000000000001);
    }
  }
}

// Beyond a rounding hair the layer is refused as before, its range given with every digit it has: an excess of
// a ten-millionth of a degree shows, and no range reads as if it fitted. Longitudes may run past 180 (written
// within the range, see the placement tests), but not past a whole turn.
TEST(VectorConversion, CoordinatesBeyondTheEdgesAreRefusedWithTheirWholeRange) {
  struct Case {
    const char* wkt;
    const char* range;
  };
  // Each case pairs the WKT with the exact range text the error must contain; a single point's
  // range repeats its value, as in "x 10 to 10".
  for (const Case& c : {Case{"LINESTRING (350 60,360.00000012345 61)", "(x 350 to 360.00000012345, y 60 to 61)"},
                        Case{"POINT (10 -90.0000001234)", "(x 10 to 10, y -90.0000001234 to -90.0000001234)"},
                        Case{"POINT (10 95)", "(x 10 to 10, y 95 to 95)"},
                        Case{"POINT (-361.5 0.1)", "(x -361.5 to -361.5, y 0.1 to 0.1)"}}) {
    // Only lon/lat targets check the range; a shapefile target is not among them.
    for (const std::string target : {"kml", "kmz", "geojson"}) {
      SCOPED_TRACE(std::string(c.wkt) + " to " + target);
      TempDir dir;
      const fs::path input = dir / "in" / "beyond.shp";
      write_wkt_layer(input, "ESRI Shapefile", "beyond", {c.wkt});
      fs::create_directories(dir / "out");
      const std::string error = conversion_error(input, "shp", target, dir / "out" / ("a." + target));
      EXPECT_NE(error.find(std::string("but its coordinates ") + c.range + " are not longitude and latitude"),
                std::string::npos)
          << error;
      // A refused layer must leave no partial output.
      EXPECT_TRUE(entries(dir / "out").empty());
    }
  }
}

TEST(VectorConversion, WhatGdalReportsWhileGoingOnIsKeptAsWarnings) {
  // A shapefile whose index points past the end of its shapes for all records but the first.
  TempDir dir;
  // Writes 100 points as GeoJSON and converts them into a shapefile, whose index is then damaged.
  write_file(dir / "src" / "points.geojson", many_points_geojson(100));
  const fs::path input = dir / "in" / "points.shp";
  fs::create_directories(input.parent_path());
  ASSERT_EQ(conversion_error(dir / "src" / "points.geojson", "geojson", "shp", input), "");
  std::string index = read_file(fs::path(input).replace_extension(".shx"));
  // A .shx is a 100-byte header followed by one 8-byte record per shape, so 100 records make 900
  // bytes.
  ASSERT_EQ(index.size(), 100u + 8u * 100u);
  // Record 1's offset starts at byte 108; setting its most significant byte makes each offset from
  // record 1 on point far past the end of the .shp.
  for (std::size_t record = 1; record < 100; ++record) index[100 + 8 * record] = '\x7f';  // big-endian offset
  write_file(fs::path(input).replace_extension(".shx"), index);

  const auto summary = vec::convert(input, "shp", "geojson", dir / "out" / "points.geojson", {}, nullptr);
  const std::string warnings = summary.at("warnings").dump();
  // The lost geometries must be counted in one warning: 99 of 100.
  EXPECT_NE(warnings.find("99 of 100 features lost their geometry"), std::string::npos) << warnings;
  // GDAL's own message about the failed read must also be kept.
  EXPECT_NE(warnings.find("Error in fread()"), std::string::npos) << warnings;
  // Warnings must not reveal the full path of the temporary folder.
  EXPECT_EQ(warnings.find(dir.path().string()), std::string::npos) << "full path in: " << warnings;
}

TEST(VectorConversion, ValuesTheTargetCannotTypeTravelAsText) {
  // Lists and times of day have no field type in a shapefile or KML; they must neither fail the run nor vanish.
  const std::string text = R"({"type":"FeatureCollection","features":[
    {"type":"Feature","properties":{"code":1,"when":"2024-05-01T10:30:00Z","tags":[7,8]},
     "geometry":{"type":"Point","coordinates":[116.4,39.9]}}]})";
  // Both targets lack a field type for lists and times of day, so both must turn these values into
  // text.
  for (std::string target : {"shp", "kml"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    write_file(dir / "in.geojson", text);
    ASSERT_EQ(conversion_error(dir / "in.geojson", "geojson", target, dir / ("out." + target)), "");
    if (target == "kml") {
      // The KML must also pass kml_output_problem, so text-typed values do not make the document
      // malformed.
      EXPECT_EQ(kml_output_problem(dir / "out.kml"), "");
    }
    GDALDatasetUniquePtr back(GDALDataset::Open((dir / ("out." + target)).c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(back);
    OGRLayer* layer = back->GetLayer(0);
    auto feature = std::unique_ptr<OGRFeature>(layer->GetNextFeature());
    ASSERT_TRUE(feature);
    // The time of day must survive as text containing "10:30:00".
    EXPECT_NE(std::string(feature->GetFieldAsString("when")).find("10:30:00"), std::string::npos);
    const std::string tags = feature->GetFieldAsString("tags");
    // Both list items, 7 and 8, must appear in the text.
    EXPECT_NE(tags.find('7'), std::string::npos) << tags;
    EXPECT_NE(tags.find('8'), std::string::npos) << tags;
  }
}

TEST(VectorConversion, GeometryCollectionsKeepEveryPartThroughKmlAndBack) {
  TempDir dir;
  write_file(dir / "in.geojson", R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"code":1},
    "geometry":{"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[116.4,39.9]},
    {"type":"LineString","coordinates":[[116.3,39.8],[116.5,40.0]]}]}}]})");
  // The collection goes out to KML and back to GeoJSON; each leg must succeed.
  ASSERT_EQ(conversion_error(dir / "in.geojson", "geojson", "kml", dir / "mid.kml"), "");
  EXPECT_EQ(kml_output_problem(dir / "mid.kml"), "");
  ASSERT_EQ(conversion_error(dir / "mid.kml", "kml", "geojson", dir / "out.geojson"), "");
  GDALDatasetUniquePtr back(GDALDataset::Open((dir / "out.geojson").c_str(), GDAL_OF_VECTOR));
  ASSERT_TRUE(back);
  auto feature = std::unique_ptr<OGRFeature>(back->GetLayer(0)->GetNextFeature());
  ASSERT_TRUE(feature && feature->GetGeometryRef());
  // wkbFlatten drops GDAL's 2.5D flag, so a collection read back with Z still compares as a plain
  // collection.
  ASSERT_EQ(wkbFlatten(feature->GetGeometryRef()->getGeometryType()), wkbGeometryCollection);
  // Both parts, the point and the line, must survive the round trip.
  EXPECT_EQ(feature->GetGeometryRef()->toGeometryCollection()->getNumGeometries(), 2);
}

// KML readers and shapefiles tell no case in field names: name/Name and id/ID are both kept, the second of each
// renamed as GDAL's own translator names it, with a warning.
TEST(VectorConversion, FieldsDifferingOnlyInCaseAreBothKept) {
  // Each target is tried with two pairs of fields that differ only in case.
  for (const std::string target : {"kml", "kmz", "shp"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    write_file(dir / "in.geojson", R"({"type":"FeatureCollection","features":[{"type":"Feature",
      "properties":{"name":"a","Name":"b","id":1,"ID":2},"geometry":{"type":"Point","coordinates":[116.4,39.9]}}]})");
    const fs::path output = dir / ("out." + target);
    const auto summary = vec::convert(dir / "in.geojson", "geojson", target, output, {}, nullptr);
    const std::string warnings = summary.at("warnings").dump();
    // The warning must name the field, the layer, the new name and the field it clashed with.
    EXPECT_NE(warnings.find("field Name of layer in was renamed Name2, as its name differs from field name only in case"),
              std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("field ID of layer in was renamed ID2, as its name differs from field id only in case"),
              std::string::npos)
        << warnings;
    // Only KML and KMZ are checked by kml_output_problem.
    if (target != "shp") {
      EXPECT_EQ(kml_output_problem(output), "");
    }
    GDALDatasetUniquePtr back(GDALDataset::Open(output.c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(back);
    auto feature = std::unique_ptr<OGRFeature>(back->GetLayer(0)->GetNextFeature());
    ASSERT_TRUE(feature);
    EXPECT_STREQ(feature->GetFieldAsString("name"), "a");  // KML's <name>, read back as "Name"
    // The renamed fields must carry the second value of each pair.
    EXPECT_STREQ(feature->GetFieldAsString("Name2"), "b");
    EXPECT_EQ(feature->GetFieldAsInteger("id"), 1);
    EXPECT_EQ(feature->GetFieldAsInteger("ID2"), 2);
  }
}

// One refusal case: what to put in the input folder, the direction asked for and the fragment the
// error must contain.
struct BadInput {
  std::string label;
  std::string file;      // created under the input folder
  std::string content;   // "<dir>" makes a folder; "<none>" makes nothing
  std::string source;
  std::string target;
  std::string message;   // expected part of the error
};

TEST(VectorConversion, BadInputsFailWithOneLineAndLeaveNothing) {
  // A valid GeoJSON text, reused for cases where only the extension, direction or target is wrong.
  const std::string valid = geojson_text(mixed_features());
  // Covers missing, empty, folder, unreadable, truncated, misnamed, empty-of-features,
  // mixed-into-shapefile and wrong-direction inputs.
  const std::vector<BadInput> cases = {
      {"missing", "gone.geojson", "<none>", "geojson", "kml", "input not found: gone.geojson"},
      {"empty", "empty.geojson", "", "geojson", "kml", "input file is empty: empty.geojson"},
      {"folder", "folder.geojson", "<dir>", "geojson", "kml", "input folder.geojson is a folder"},
      {"not GeoJSON", "text.geojson", "hello, world", "geojson", "kml", "cannot read text.geojson as GeoJSON"},
      {"truncated", "cut.geojson", valid.substr(0, valid.size() / 2), "geojson", "kml", "cannot read cut.geojson"},
      {"broken JSON", "broken.json", "{\"type\":\"FeatureCollection\",\n\"features\":[{\"type\":\"Feat", "geojson",
       "kml", "cannot read broken.json as GeoJSON: it is not valid JSON (line 2, character 26)"},
      {"TopoJSON", "us.json",
       R"({"type":"Topology","objects":{"states":{"type":"GeometryCollection","geometries":[{"type":"Polygon",)"
       R"("arcs":[[0]]}]}},"arcs":[[[0,0],[1,0],[0,1],[-1,-1]]]})",
       "geojson", "shp", "cannot read us.json as GeoJSON: it is a TopoJSON file, which this program does not read"},
      {"wrong extension", "data.txt", valid, "geojson", "kml", "wrong extension: data.txt"},
      {"GeoJSON named .kml", "data.kml", valid, "kml", "geojson", "cannot read data.kml as KML"},
      {"not a zip", "data.kmz", "PK but not really a zip", "kmz", "geojson", "cannot read data.kmz as KMZ"},
      {"garbage shapefile", "data.shp", "garbage", "shp", "geojson", "lacks its .shx"},
      {"empty geodatabase", "data.gdb", "<dir>", "filegdb", "geojson", "holds no geodatabase tables"},
      {"geodatabase as file", "data.gdb", "x", "filegdb", "geojson", "is a file"},
      {"no features", "none.geojson", R"({"type":"FeatureCollection","features":[]})", "geojson", "kml",
       "input holds no features: none.geojson"},
      {"mixed into shapefile", "mixed.geojson", valid, "geojson", "shp", "mixes points, lines, polygons"},
      {"not a vector target", "data.geojson", valid, "geojson", "glb", "cannot convert geojson to glb"},
      {"same format", "data.geojson", valid, "geojson", "json", "cannot convert geojson to geojson"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path input = dir / "in" / c.file;
    fs::create_directories(dir / "in");
    if (c.content == "<dir>") {
      fs::create_directories(input);
    } else if (c.content != "<none>") {
      write_file(input, c.content);
    }
    fs::create_directories(dir / "out");
    const fs::path output = dir / "out" / output_name(c.target);
    // The output name comes from output_name, so a "json" target writes out.json.
    const std::string error = conversion_error(input, c.source, c.target, output);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // The error must be a single line.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // It must not expose the temporary folder's full path.
    EXPECT_EQ(error.find(dir.path().string()), std::string::npos) << "full path in: " << error;
    // A refused input must not leave even a partial output.
    EXPECT_TRUE(entries(dir / "out").empty());
  }
}

// Each target's writer is stopped partway; 400 points give progress reports fine enough to land
// inside the writing phase.
TEST(VectorConversion, StopInTheMiddleLeavesNothing) {
  for (std::string target : {"kml", "shp", "kmz"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    write_file(dir / "in" / "many.geojson", many_points_geojson(400));
    fs::create_directories(dir / "out");
    double stopped_at = -1;
    const std::string error = conversion_error(dir / "in" / "many.geojson", "geojson", target,
                                               dir / "out" / ("out." + target), [&](double percent, const std::string&) {
                                                 // Going on below 30 percent; the first report at or
                                                 // past 30 is recorded and the run is asked to stop.
                                                 if (percent < 30) return true;
                                                 stopped_at = percent;
                                                 return false;
                                               });
    // The run must end with exactly the default stop message.
    EXPECT_EQ(error, engine::StopRequested().what());
    EXPECT_GE(stopped_at, 30);
    // A stop between 30 and 96 percent falls while features are being written.
    EXPECT_LT(stopped_at, 96);  // while features were being written
    EXPECT_TRUE(entries(dir / "out").empty());
  }
}

// Stopping at 99 percent or later must still roll back everything already written.
TEST(VectorConversion, StopWhileFinishingLeavesNothing) {
  // The last chance to stop comes after the writer has closed its files and before they move into place.
  TempDir dir;
  const fs::path input = write_fixture(dir / "in", "geojson", features_of_kind("point"));
  fs::create_directories(dir / "out");
  const std::string error = conversion_error(input, "geojson", "shp", dir / "out" / "out.shp",
                                             [](double percent, const std::string&) { return percent < 99; });
  EXPECT_EQ(error, engine::StopRequested().what());
  EXPECT_TRUE(entries(dir / "out").empty());
}

}  // namespace
}  // namespace yelt::testing
