// Small vector inputs made on the spot with GDAL's own translator, and reading outputs back with OGR.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace yelt::testing {

struct FixtureFeature {
  int code = 0;
  std::string name;
  std::string note;
  std::string kind;    // "point", "line" or "polygon"
  double lon = 0;      // centre of the feature's bounding box, WGS 84
  double lat = 0;
};

// Points, lines and polygons (one of them a multipolygon) around one city, with non-ASCII names and notes.
const std::vector<FixtureFeature>& mixed_features();
std::vector<FixtureFeature> features_of_kind(const std::string& kind);

// A GeoJSON FeatureCollection text of the given features.
std::string geojson_text(const std::vector<FixtureFeature>& features);
// `count` generated points, for runs long enough to stop in the middle.
std::string many_points_geojson(int count);

// Writes `features` in `format` (geojson, shp, kml, kmz, filegdb) under `folder` and answers the input path.
// Shapefiles are written in UTM 50N and geodatabases in CGCS2000 Gauss-Kruger, so reading them as WGS 84
// needs a reprojection. A geodatabase holds one feature class per kind of geometry; a shapefile only one kind.
std::filesystem::path write_fixture(const std::filesystem::path& folder, const std::string& format,
                                    const std::vector<FixtureFeature>& features);

struct ReadBackFeature {
  std::string name;
  std::string note;
  double lon = 0;
  double lat = 0;
  bool has_geometry = false;
};

struct ReadBack {
  bool opened = false;
  int feature_count = 0;
  std::vector<std::string> layer_names;
  std::map<int, ReadBackFeature> by_code;  // keyed by the "code" attribute
};

// Opens `path` with any OGR driver and reads every feature; coordinates are brought to WGS 84. A KML or KMZ is
// first checked as `kml_output_problem` checks it, a problem failing the test that reads it.
ReadBack read_vector_back(const std::filesystem::path& path);

// `doc` as `dir`/`stem`.kml, or as the doc.kml of `dir`/`stem`.kmz.
std::filesystem::path kml_input(const std::filesystem::path& dir, const std::string& stem, const std::string& doc,
                                bool zipped);

// The text of a .kml, or of a .kmz's doc.kml.
std::string kml_document_text(const std::filesystem::path& file);

// What is wrong with a KML or KMZ file as its readers take it: not well-formed XML (namespaces too), an id that is
// not a valid XML id or is given twice, or refused
// by GDAL's KML or LIBKML reader, or the two reading different numbers of places. Empty when nothing is.
std::string kml_output_problem(const std::filesystem::path& file);

// A layer `name` of `geometries` (well-known text) with a "code" field numbering them from 1, written by `driver`
// to `file`; the layer is declared of the first geometry's type.
void write_wkt_layer(const std::filesystem::path& file, const std::string& driver, const std::string& name,
                     const std::vector<std::string>& geometries);

}  // namespace yelt::testing
