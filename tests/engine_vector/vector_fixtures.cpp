/*
 * Builds small vector test inputs and reads conversion outputs back for checking. Fixture features
 * become GeoJSON text, and GDAL's vector translator turns that GeoJSON into shapefile, KML/KMZ or
 * a file geodatabase. KML/KMZ files are checked with expat (well-formedness and ids) and then with
 * both GDAL KML readers, whose place counts must agree. `read_vector_back` runs that check on KML
 * outputs, then reprojects every geometry to WGS 84 and records each feature's bounding-box centre
 * under its "code". The functions that use GDAL register its drivers themselves, so callers need
 * no setup order.
 */
#include "vector_fixtures.h"

#include <cctype>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>

#include <expat.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <gdal_utils.h>
#include <ogrsf_frmts.h>

#include "support/temp_dir.h"

namespace yelt::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each shape is built so its bounding-box centre is (lon, lat). For example, the line's x runs
// from lon-0.05 to lon+0.05 and its y from lat-0.01 to lat+0.01.
json geometry_of(const FixtureFeature& f) {
  const double x = f.lon;
  const double y = f.lat;
  if (f.kind == "point") return {{"type", "Point"}, {"coordinates", {x, y}}};
  if (f.kind == "line") {
    return {{"type", "LineString"}, {"coordinates", {{x - 0.05, y - 0.01}, {x, y + 0.01}, {x + 0.05, y - 0.01}}}};
  }
  // Builds one closed ring (first corner repeated last) around (cx, cy) with half-side r, wrapped
  // as a one-ring polygon's coordinates.
  const auto square = [](double cx, double cy, double r) {
    return json::array({json::array({{cx - r, cy - r}, {cx + r, cy - r}, {cx + r, cy + r}, {cx - r, cy + r},
                                     {cx - r, cy - r}})});
  };
  // Polygon kinds split on the code's parity: code 6 becomes a single 0.02-wide square, while code
  // 7 becomes a MultiPolygon spanning lon-0.03 to lon+0.03.
  if (f.code % 2 == 0) return {{"type", "Polygon"}, {"coordinates", square(x, y, 0.01)}};
  // Two squares side by side, centred together on (x, y).
  return {{"type", "MultiPolygon"}, {"coordinates", {square(x - 0.02, y, 0.01), square(x + 0.02, y, 0.01)}}};
}

// Deleter that lets a `unique_ptr<void, …>` own a GDAL dataset handle, which is itself a `void*`.
struct DatasetCloser {
  void operator()(GDALDatasetH dataset) const { GDALClose(dataset); }
};

// Runs GDAL's vector translator once, in one of two modes. With `update` false it creates a new
// dataset at `to`. With `update` true it opens the existing `to` for update and appends the
// source's layers to it. Failures throw.
void translate(const fs::path& from, const fs::path& to, std::vector<std::string> args, bool update) {
  CPLStringList list;
  for (const auto& arg : args) list.AddString(arg.c_str());
  GDALVectorTranslateOptions* options = GDALVectorTranslateOptionsNew(list.List(), nullptr);
  if (options == nullptr) throw std::runtime_error("bad translate options");
  // The source dataset closes when this pointer leaves scope, including on the throw below.
  std::unique_ptr<void, DatasetCloser> source(
      GDALOpenEx(from.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
  GDALDatasetH handle = source.get();
  int failed = 0;
  // The destination path and destination dataset are mutually exclusive here: creating passes the
  // path, and appending passes an opened dataset with a null path.
  GDALDatasetH written = GDALVectorTranslate(update ? nullptr : to.c_str(),
                                             update ? GDALOpenEx(to.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE,
                                                                 nullptr, nullptr, nullptr)
                                                    : nullptr,
                                             1, &handle, options, &failed);
  GDALVectorTranslateOptionsFree(options);
  // Either a null result or a set usage-error flag counts as a failed write.
  if (written == nullptr || failed != 0) throw std::runtime_error("cannot write fixture " + to.string());
  GDALClose(written);
}

}  // namespace

// Built once on first call and shared by every caller. It holds codes 1 to 7: three points, two
// lines, one Polygon (even code 6) and one MultiPolygon (odd code 7). Some names carry XML-special
// characters such as quotes, `&` and `<>`.
const std::vector<FixtureFeature>& mixed_features() {
  static const std::vector<FixtureFeature> features = {
      {1, "天安门", "注释：第一号，含 emoji 🌏", "point", 116.3975, 39.9087},
      {2, "Zürich Straße", "Grüße aus Zürich", "point", 116.4100, 39.9500},
      {3, "“引号” & <标签>", "第三号 · ½ ✓", "point", 116.4500, 39.9200},
      {4, "长安街", "东西向主干道", "line", 116.3800, 39.9000},
      {5, "二环路", "环线的一段", "line", 116.3600, 39.9400},
      {6, "故宫", "紫禁城", "polygon", 116.3970, 39.9170},
      {7, "颐和园与圆明园", "两块园林", "polygon", 116.2900, 40.0000},
  };
  return features;
}

// Copies the matching features in their original order. An unknown kind yields an empty vector.
std::vector<FixtureFeature> features_of_kind(const std::string& kind) {
  std::vector<FixtureFeature> out;
  for (const auto& f : mixed_features()) {
    if (f.kind == kind) out.push_back(f);
  }
  return out;
}

// Each feature carries code, name and note as properties. `dump()` writes compact JSON and leaves
// non-ASCII text as UTF-8.
std::string geojson_text(const std::vector<FixtureFeature>& features) {
  json collection = {{"type", "FeatureCollection"}, {"features", json::array()}};
  for (const auto& f : features) {
    collection["features"].push_back({{"type", "Feature"},
                                      {"properties", {{"code", f.code}, {"name", f.name}, {"note", f.note}}},
                                      {"geometry", geometry_of(f)}});
  }
  return collection.dump();
}

// Builds the text by hand rather than through nlohmann::json, so large counts stay cheap. Points
// fill a 100-wide grid in steps of 0.001 degrees. For example, i = 250 sits at lon 116.05, lat
// 39.002. A count of 0 or less yields an empty feature array.
std::string many_points_geojson(int count) {
  std::string text = R"({"type":"FeatureCollection","features":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += R"({"type":"Feature","properties":{"code":)" + std::to_string(i) + R"(,"name":"点)" +
            std::to_string(i) + R"("},"geometry":{"type":"Point","coordinates":[)" +
            std::to_string(116.0 + (i % 100) * 0.001) + "," + std::to_string(39.0 + (i / 100) * 0.001) + "]}}";
  }
  return text + "]}";
}

// The GeoJSON source is always written first, since every other format is translated from it. An
// unsupported format throws only after that file and the scratch folder exist.
fs::path write_fixture(const fs::path& folder, const std::string& format, const std::vector<FixtureFeature>& features) {
  GDALAllRegister();
  fs::create_directories(folder);
  const fs::path geojson = folder / "source.geojson";
  write_file(geojson, geojson_text(features));
  if (format == "geojson") return geojson;

  const fs::path scratch = folder / "scratch";
  fs::create_directories(scratch);
  if (format == "shp") {
    const fs::path out = folder / "source.shp";
    // The shapefile is reprojected and written with UTF-8 attribute encoding, which also produces
    // a .cpg side file.
    translate(geojson, out, {"-f", "ESRI Shapefile", "-t_srs", "EPSG:32650", "-lco", "ENCODING=UTF-8"}, false);
    return out;
  }
  // KML and KMZ both use the LIBKML driver, which picks the container from the output extension.
  if (format == "kml" || format == "kmz") {
    const fs::path out = folder / ("source." + format);
    translate(geojson, out, {"-f", "LIBKML"}, false);
    return out;
  }
  if (format == "filegdb") {
    const fs::path out = folder / "source.gdb";
    bool created = false;
    // Each geometry kind becomes its own layer, named "points", "lines" or "polygons". The first
    // non-empty kind creates the geodatabase and later kinds are appended to it. Kinds with no
    // features are skipped entirely.
    for (const std::string kind : {"point", "line", "polygon"}) {
      const auto part = [&] {
        std::vector<FixtureFeature> subset;
        for (const auto& f : features) {
          if (f.kind == kind) subset.push_back(f);
        }
        return subset;
      }();
      if (part.empty()) continue;
      const fs::path piece = scratch / (kind + ".geojson");
      write_file(piece, geojson_text(part));
      std::vector<std::string> args = {"-f", "OpenFileGDB", "-t_srs", "EPSG:4548", "-nln", kind + "s"};
      // Forcing MULTIPOLYGON lets the Polygon and the MultiPolygon share one feature class.
      if (kind == "polygon") args.insert(args.end(), {"-nlt", "MULTIPOLYGON"});
      translate(piece, out, args, created);
      created = true;
    }
    return out;
  }
  throw std::runtime_error("no fixture for " + format);
}

namespace {

// The features with a geometry one GDAL driver reads from `name` (the KML reader passes over placemarks without),
// or the reason it read none.
struct DriverRead {
  GIntBig features = 0;
  std::string error;
};

// Only `driver` may open the file. GDAL's messages go to the quiet handler, and the error state is
// reset so that earlier errors do not count. An error is reported if the open fails or if any
// failure-level error remains after reading, even when some features were counted.
DriverRead read_with(const std::string& name, const char* driver) {
  DriverRead read;
  const char* const drivers[] = {driver, nullptr};
  CPLPushErrorHandler(CPLQuietErrorHandler);
  CPLErrorReset();
  {
    GDALDatasetUniquePtr dataset(GDALDataset::FromHandle(
        GDALOpenEx(name.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers, nullptr, nullptr)));
    if (dataset) {
      for (OGRLayer* layer : dataset->GetLayers()) {
        for (auto& feature : layer) {
          if (feature->GetGeometryRef() != nullptr) ++read.features;
        }
      }
    }
    if (!dataset || CPLGetLastErrorType() >= CE_Failure) {
      read.error = std::string(driver) + " reader: " + (dataset ? "" : "cannot open it; ") + CPLGetLastErrorMsg();
    }
  }
  CPLPopErrorHandler();
  return read;
}

}  // namespace

// For a KMZ, writing through `/vsizip/` creates the archive with `doc.kml` as its single entry.
fs::path kml_input(const fs::path& dir, const std::string& stem, const std::string& doc, bool zipped) {
  fs::create_directories(dir);
  if (!zipped) {
    write_file(dir / (stem + ".kml"), doc);
    return dir / (stem + ".kml");
  }
  const fs::path kmz = dir / (stem + ".kmz");
  VSILFILE* f = VSIFOpenL(("/vsizip/{" + kmz.string() + "}/doc.kml").c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + kmz.string());
  VSIFWriteL(doc.data(), 1, doc.size(), f);
  VSIFCloseL(f);
  return kmz;
}

// Reads the KMZ entry in 4096-byte blocks. A missing archive or entry yields an empty string, the
// same as an empty .kml.
std::string kml_document_text(const fs::path& file) {
  if (file.extension() != ".kmz") return read_file(file);
  VSILFILE* f = VSIFOpenL(("/vsizip/{" + file.string() + "}/doc.kml").c_str(), "rb");
  if (f == nullptr) return {};
  std::string text;
  char block[4096];
  for (size_t n; (n = VSIFReadL(block, 1, sizeof block, f)) > 0;) text.append(block, n);
  VSIFCloseL(f);
  return text;
}

namespace {

// The ids of a document: each a name without colons (ASCII checked; other characters taken as name characters),
// none twice.
struct IdCheck {
  std::set<std::string> seen;
  std::string problem;
};

// Expat start-element handler. `attributes` alternates name and value and ends with a null. Once a
// problem is recorded, later ids are not checked. If one id is both invalid and already seen, the
// duplicate message overwrites the invalid one. For example, "1a" fails because a digit may not
// come first, and "a:b" fails on the colon.
void XMLCALL check_ids(void* user, const char*, const char** attributes) {
  auto& check = *static_cast<IdCheck*>(user);
  for (const char** a = attributes; *a != nullptr; a += 2) {
    if (std::string_view(a[0]) != "id" || !check.problem.empty()) continue;
    const std::string id = a[1];
    const auto name_char = [](unsigned char c, bool first) {
      return c >= 0x80 || std::isalpha(c) || c == '_' || (!first && (std::isdigit(c) || c == '-' || c == '.'));
    };
    bool valid = !id.empty();
    for (size_t i = 0; valid && i < id.size(); ++i) valid = name_char(static_cast<unsigned char>(id[i]), i == 0);
    if (!valid) check.problem = "not a valid XML id: \"" + id + "\"";
    if (!check.seen.insert(id).second) check.problem = "the id \"" + id + "\" is given twice";
  }
}

}  // namespace

// The checks run in a fixed order and the first failure is returned. The order is: empty document,
// XML parse, ids, the KML reader, the LIBKML reader, and finally the comparison of their place
// counts.
std::string kml_output_problem(const fs::path& file) {
  GDALAllRegister();
  const std::string text = kml_document_text(file);
  if (text.empty()) return "no KML document in " + file.filename().string();
  {
    // Namespace processing is on, so an undeclared prefix makes the parse fail. Because the
    // separator is a space, namespaced attribute names never equal a bare "id".
    const std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreateNS(nullptr, ' '),
                                                                         XML_ParserFree);
    IdCheck ids;
    XML_SetUserData(parser.get(), &ids);
    XML_SetStartElementHandler(parser.get(), check_ids);
    // The whole text is parsed in one final call, so a truncated document fails here rather than
    // being left pending.
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK) {
      return "not well-formed XML: " + std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " on line " +
             std::to_string(XML_GetCurrentLineNumber(parser.get())) + " column " +
             std::to_string(XML_GetCurrentColumnNumber(parser.get()));
    }
    if (!ids.problem.empty()) return ids.problem;
  }
  // The old KML reader takes no zip: it reads the .kmz's document where it lies.
  const bool zipped = file.extension() == ".kmz";
  const DriverRead kml = read_with(zipped ? "/vsizip/{" + file.string() + "}/doc.kml" : file.string(), "KML");
  if (!kml.error.empty()) return kml.error;
  const DriverRead libkml = read_with(file.string(), "LIBKML");
  if (!libkml.error.empty()) return libkml.error;
  if (kml.features != libkml.features) {
    return "the KML reader reads " + std::to_string(kml.features) + " places, the LIBKML reader " +
           std::to_string(libkml.features);
  }
  return {};
}

// All WKT is parsed before any file is touched, so bad input throws without leaving a file behind.
// The `unique_ptr`s own each geometry until `SetGeometryDirectly` takes it over through `release`.
// The dataset is closed and flushed when `dataset` leaves scope.
void write_wkt_layer(const fs::path& file, const std::string& driver, const std::string& name,
                     const std::vector<std::string>& geometries) {
  GDALAllRegister();
  std::vector<std::unique_ptr<OGRGeometry>> shapes;
  for (const std::string& wkt : geometries) {
    OGRGeometry* geometry = nullptr;
    if (OGRGeometryFactory::createFromWkt(wkt.c_str(), nullptr, &geometry) != OGRERR_NONE) {
      throw std::runtime_error("bad WKT " + wkt);
    }
    shapes.emplace_back(geometry);
  }
  if (shapes.empty()) throw std::runtime_error("no geometries for " + file.string());
  fs::create_directories(file.parent_path());
  GDALDriver* writer = GetGDALDriverManager()->GetDriverByName(driver.c_str());
  if (writer == nullptr) throw std::runtime_error("no GDAL driver " + driver);
  GDALDatasetUniquePtr dataset(writer->Create(file.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  if (!dataset) throw std::runtime_error("cannot create " + file.string());
  OGRSpatialReference wgs84;
  wgs84.SetWellKnownGeogCS("WGS84");
  OGRLayer* layer = dataset->CreateLayer(name.c_str(), &wgs84, shapes.front()->getGeometryType(), nullptr);
  OGRFieldDefn code("code", OFTInteger);
  if (layer == nullptr || layer->CreateField(&code) != OGRERR_NONE) {
    throw std::runtime_error("cannot create layer " + name);
  }
  int number = 0;
  for (auto& shape : shapes) {
    OGRFeature feature(layer->GetLayerDefn());
    feature.SetField("code", ++number);
    feature.SetGeometryDirectly(shape.release());
    if (layer->CreateFeature(&feature) != OGRERR_NONE) throw std::runtime_error("cannot write a feature of " + name);
  }
}

// A KML problem only adds a test failure, and reading continues. An unopenable path returns
// `opened` false with no features.
ReadBack read_vector_back(const fs::path& path) {
  GDALAllRegister();
  if (path.extension() == ".kml" || path.extension() == ".kmz") {
    const std::string problem = kml_output_problem(path);
    if (!problem.empty()) ADD_FAILURE() << path.filename() << ": " << problem;
  }
  ReadBack result;
  GDALDatasetUniquePtr dataset(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
  if (!dataset) return result;
  result.opened = true;
  OGRSpatialReference wgs84;
  wgs84.SetWellKnownGeogCS("WGS84");
  // Traditional GIS order keeps x as longitude on both sides of the transform.
  wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  for (OGRLayer* layer : dataset->GetLayers()) {
    result.layer_names.push_back(layer->GetName());
    std::unique_ptr<OGRCoordinateTransformation> to_wgs84;
    // Layers with no coordinate system, or already in WGS 84, are left untransformed.
    if (const OGRSpatialReference* srs = layer->GetSpatialRef(); srs != nullptr && !srs->IsSame(&wgs84)) {
      OGRSpatialReference from(*srs);
      from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
      to_wgs84.reset(OGRCreateCoordinateTransformation(&from, &wgs84));
    }
    OGRFeatureDefn* definition = layer->GetLayerDefn();
    const int code_index = definition->GetFieldIndex("code");
    const int name_index = definition->GetFieldIndex("name");  // case-insensitive: KML reads it back as "Name"
    const int note_index = definition->GetFieldIndex("note");
    for (auto& feature : layer) {
      // Features are counted even when the layer has no "code" field, but only coded features are
      // recorded. A code repeated across layers keeps the last one read.
      ++result.feature_count;
      if (code_index < 0) continue;
      ReadBackFeature read;
      if (name_index >= 0) read.name = feature->GetFieldAsString(name_index);
      if (note_index >= 0) read.note = feature->GetFieldAsString(note_index);
      // Null or empty geometries leave `has_geometry` false and lon/lat at 0. Otherwise the
      // geometry is reprojected in place and its envelope centre is taken.
      if (OGRGeometry* geometry = feature->GetGeometryRef(); geometry != nullptr && !geometry->IsEmpty()) {
        if (to_wgs84) geometry->transform(to_wgs84.get());
        OGREnvelope envelope;
        geometry->getEnvelope(&envelope);
        read.lon = (envelope.MinX + envelope.MaxX) / 2;
        read.lat = (envelope.MinY + envelope.MaxY) / 2;
        read.has_geometry = true;
      }
      result.by_code[feature->GetFieldAsInteger(code_index)] = read;
    }
  }
  return result;
}

}  // namespace yelt::testing
