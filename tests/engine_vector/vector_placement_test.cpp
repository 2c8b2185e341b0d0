// Where a conversion puts what it reads: longitudes past 180, coordinate systems that do not fit their numbers,
// and the measures (M) of geometries a target cannot hold.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "support/temp_dir.h"
#include "vector_conversion.h"
#include "vector_fixtures.h"

namespace yelt::testing {
namespace {

namespace fs = std::filesystem;
namespace vec = yelt::engine::vector;

struct Shape {
  int code = 0;
  OGREnvelope extent;
  double area = 0;  // in square degrees, of polygons
  int parts = 0;
  bool measured = false;
  double first_m = 0;
};

// Every feature of every layer of `file`, by its "code", as written (no reprojection).
std::map<int, Shape> shapes_of(const fs::path& file) {
  std::map<int, Shape> out;
  GDALDatasetUniquePtr back(GDALDataset::Open(file.c_str(), GDAL_OF_VECTOR));
  if (!back) return out;
  for (OGRLayer* layer : back->GetLayers()) {
    for (auto& feature : *layer) {
      Shape shape;
      shape.code = feature->GetFieldAsInteger("code");
      const OGRGeometry* geometry = feature->GetGeometryRef();
      if (geometry == nullptr) continue;
      geometry->getEnvelope(&shape.extent);
      const OGRwkbGeometryType flat = wkbFlatten(geometry->getGeometryType());
      if (flat == wkbPolygon) shape.area = geometry->toPolygon()->get_Area();
      if (flat == wkbMultiPolygon) shape.area = geometry->toMultiPolygon()->get_Area();
      shape.parts = OGR_GT_IsSubClassOf(flat, wkbGeometryCollection) ? geometry->toGeometryCollection()->getNumGeometries() : 1;
      shape.measured = geometry->IsMeasured() != FALSE;
      if (shape.measured && flat == wkbLineString) shape.first_m = geometry->toLineString()->getM(0);
      out[shape.code] = shape;
    }
  }
  return out;
}

std::string warnings_of(const nlohmann::json& summary) { return summary.at("warnings").dump(); }

// An island group written past 180 beside its country (the common way to keep a shape whole across the
// antimeridian), a shape across it, a point of Pacific-centred data and a line west of -180: longitudes, written
// within -180 to 180 where the target needs it, each shape whole (its area kept), a shape across the line cut in
// two there; a shapefile keeps them as they came.
TEST(VectorPlacement, LongitudesPast180AreWrittenWithinTheRangeTheTargetNeeds) {
  TempDir dir;
  const std::vector<std::string> shapes = {
      "MULTIPOLYGON (((166 -47,178 -47,178 -34,166 -34,166 -47)),((183 -44.5,184 -44.5,184 -43.5,183 -44.5)))",
      "POLYGON ((170 60,190 60,190 70,170 70,170 60))",
      "POINT (200.5 21.3)",
      "LINESTRING (-190 65,-170 66)"};
  const fs::path geojson = dir / "in" / "pacific.geojson";
  write_wkt_layer(geojson, "GeoJSON", "pacific", shapes);
  const fs::path shapefile = dir / "shp" / "islands.shp";
  write_wkt_layer(shapefile, "ESRI Shapefile", "islands", {shapes[0], shapes[1]});
  const auto before = shapes_of(geojson);
  ASSERT_EQ(before.size(), 4u);
  ASSERT_EQ(before.at(1).extent.MaxX, 184);

  struct Case {
    fs::path input;
    const char* source;
    const char* target;
    int features;
  };
  for (const Case& c : {Case{geojson, "geojson", "kml", 4}, Case{geojson, "geojson", "kmz", 4},
                        Case{geojson, "geojson", "shp", 0}, Case{shapefile, "shp", "geojson", 2},
                        Case{shapefile, "shp", "kml", 2}}) {
    SCOPED_TRACE(std::string(c.source) + " to " + c.target);
    const fs::path output = dir / "out" / c.source / (std::string("a.") + c.target);
    fs::create_directories(output.parent_path());
    if (std::string(c.target) == "shp") {
      // A shapefile holds one kind of geometry: the polygons alone, as they came.
      const fs::path polygons = dir / "polygons" / "p.geojson";
      write_wkt_layer(polygons, "GeoJSON", "p", {shapes[0], shapes[1]});
      const auto summary = vec::convert(polygons, "geojson", "shp", output, {}, nullptr);
      EXPECT_EQ(summary.at("warnings"), nlohmann::json::array()) << summary.dump();
      EXPECT_EQ(shapes_of(output).at(1).extent.MaxX, 184);
      EXPECT_EQ(shapes_of(output).at(2).extent.MaxX, 190);
      continue;
    }
    nlohmann::json summary;
    ASSERT_NO_THROW(summary = vec::convert(c.input, c.source, c.target, output, {}, nullptr));
    EXPECT_NE(warnings_of(summary).find("longitudes past 180 were written within -180 to 180, shapes across the "
                                        "antimeridian cut in two there (" + std::to_string(c.features) + " features)"),
              std::string::npos)
        << summary.dump();
    EXPECT_EQ(warnings_of(summary).find(".prj"), std::string::npos) << summary.dump();
    const auto after = shapes_of(output);
    ASSERT_EQ(after.size(), static_cast<std::size_t>(c.features));
    for (const auto& [code, shape] : after) {
      SCOPED_TRACE(code);
      EXPECT_GE(shape.extent.MinX, -180);
      EXPECT_LE(shape.extent.MaxX, 180);
      EXPECT_NEAR(shape.area, before.at(code).area, 1e-9);
    }
    // The islands moved by a turn, beside their country's other part; the shape across the line in two halves.
    EXPECT_EQ(after.at(1).parts, 2);
    EXPECT_EQ(after.at(1).extent.MinX, -177);
    EXPECT_EQ(after.at(2).parts, 2);
    EXPECT_EQ(after.at(2).extent.MinX, -180);
    EXPECT_EQ(after.at(2).extent.MaxX, 180);
    if (c.features == 4) {
      EXPECT_DOUBLE_EQ(after.at(3).extent.MinX, -159.5);
      EXPECT_EQ(after.at(4).parts, 2);
      EXPECT_EQ(after.at(4).extent.MinX, -180);
      EXPECT_EQ(after.at(4).extent.MaxX, 180);
    }
  }
}

// A declared coordinate system whose area of use the data lies far outside of (a map's own scaled units under a
// national system, as a common chart library's map collection writes them) is said to be; data inside its area,
// beside it, of the whole world or in a system that knows no area is converted without a word.
TEST(VectorPlacement, DataFarOutsideTheAreaOfItsCoordinateSystemIsSaidToBe) {
  // [label, the declared system, its longitude and latitude of the points or none for the numbers as written,
  // the numbers, warned]
  struct Case {
    const char* label;
    const char* crs;
    bool from_lon_lat;
    std::vector<std::pair<double, double>> points;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"scaled units under Albania's Gauss-Kruger", "EPSG:2462", false, {{-999, 0}, {9851, 8000}}, true},
      {"Albania in its own system", "EPSG:2462", true, {{19.5, 40}, {20.9, 42.5}}, false},
      {"an island beside its UTM zone", "EPSG:25832", true, {{14.7, 55}, {15.2, 55.3}}, false},
      {"a country across two zones", "EPSG:32633", true, {{4.5, 58}, {31, 71}}, false},
      {"the world in Web Mercator", "EPSG:3857", true, {{-180, -85}, {180, 85}}, false},
      {"Fiji and Samoa in a Pacific system, its area and the data across the antimeridian", "EPSG:3832", true,
       {{178, -18}, {-172, -14}}, false},
      {"a system that knows no area", "+proj=tmerc +lon_0=0 +x_0=500000 +datum=WGS84", false,
       {{0, 0}, {9851, 8000}}, false},
  };
  GDALAllRegister();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    OGRSpatialReference srs;
    ASSERT_EQ(srs.SetFromUserInput(c.crs), OGRERR_NONE);
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRSpatialReference lon_lat;
    lon_lat.SetWellKnownGeogCS("WGS84");
    lon_lat.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    const std::unique_ptr<OGRCoordinateTransformation> to_crs(OGRCreateCoordinateTransformation(&lon_lat, &srs));
    const fs::path input = dir / "in" / "map.shp";
    {
      fs::create_directories(input.parent_path());
      GDALDatasetUniquePtr out(
          GetGDALDriverManager()->GetDriverByName("ESRI Shapefile")->Create(input.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
      OGRLayer* layer = out->CreateLayer("map", &srs, wkbPoint, nullptr);
      OGRFieldDefn code("code", OFTInteger);
      ASSERT_EQ(layer->CreateField(&code), OGRERR_NONE);
      for (auto [x, y] : c.points) {
        if (c.from_lon_lat) {
          ASSERT_TRUE(to_crs->Transform(1, &x, &y));
        }
        OGRFeature feature(layer->GetLayerDefn());
        feature.SetField("code", 1);
        feature.SetGeometryDirectly(new OGRPoint(x, y));
        ASSERT_EQ(layer->CreateFeature(&feature), OGRERR_NONE);
      }
    }
    for (const std::string target : {"kml", "geojson"}) {
      SCOPED_TRACE(target);
      const fs::path output = dir / "out" / ("map." + target);
      fs::create_directories(output.parent_path());
      nlohmann::json summary;
      ASSERT_NO_THROW(summary = vec::convert(input, "shp", target, output, {}, nullptr));
      const std::string said = warnings_of(summary);
      EXPECT_EQ(said.find("lies far outside the area its coordinate system") != std::string::npos, c.warned) << said;
      if (c.warned) {
        EXPECT_NE(said.find("layer map lies far outside the area its coordinate system Albanian 1987 / "
                            "Gauss-Kruger zone 4 is made for (Albania - onshore): it lands at longitude -16.42 to -16.35"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find(", latitude 0.00 to 0.06;"), std::string::npos) << said;
      }
      EXPECT_EQ(shapes_of(output).size(), 1u);
    }
  }
}

// A measured line (M, as a storm track's air pressure) keeps its measures where the target holds them (a
// shapefile, from a geodatabase) and names their loss on every target that holds none.
TEST(VectorPlacement, MeasuresAreKeptOrTheirLossNamed) {
  TempDir dir;
  const std::vector<std::string> tracks = {"LINESTRING M (-60 20 1005,-62 22 990)",
                                           "LINESTRING M (-70 25 1000,-72 27 985,-74 30 970)"};
  const fs::path shapefile = dir / "shp" / "storms.shp";
  write_wkt_layer(shapefile, "ESRI Shapefile", "storms", tracks);
  const fs::path geodatabase = dir / "gdb" / "storms.gdb";
  write_wkt_layer(geodatabase, "OpenFileGDB", "storms", tracks);
  ASSERT_TRUE(shapes_of(shapefile).at(1).measured);
  ASSERT_TRUE(shapes_of(geodatabase).at(1).measured);
  struct Case {
    fs::path input;
    const char* source;
    const char* target;
    const char* said;  // empty: no word, the measures kept
  };
  for (const Case& c :
       {Case{shapefile, "shp", "geojson", "layer storms: the measures (M) of geometries were left out, as GeoJSON holds "
                                          "none (2 features)"},
        Case{geodatabase, "filegdb", "geojson", "layer storms: the measures (M) of geometries were left out, as "
                                                "GeoJSON holds none (2 features)"},
        Case{shapefile, "shp", "kml", "layer storms: the measures (M) of geometries were left out, as KML holds none "
                                      "(2 features)"},
        Case{shapefile, "shp", "kmz", "the measures (M) of geometries were left out, as KML holds none (2 features)"},
        Case{geodatabase, "filegdb", "shp", ""}}) {
    SCOPED_TRACE(std::string(c.source) + " to " + c.target);
    const fs::path output = dir / "out" / c.source / (std::string("storms.") + c.target);
    fs::create_directories(output.parent_path());
    nlohmann::json summary;
    ASSERT_NO_THROW(summary = vec::convert(c.input, c.source, c.target, output, {}, nullptr));
    const auto back = shapes_of(output);
    ASSERT_EQ(back.size(), 2u);
    if (*c.said == '\0') {
      EXPECT_EQ(summary.at("warnings"), nlohmann::json::array()) << summary.dump();
      EXPECT_TRUE(back.at(1).measured);
      EXPECT_EQ(back.at(1).first_m, 1005);
    } else {
      EXPECT_NE(warnings_of(summary).find(c.said), std::string::npos) << summary.dump();
    }
  }
}

}  // namespace
}  // namespace yelt::testing
