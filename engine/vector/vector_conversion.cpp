#include "vector_conversion.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "common/percent_decoding.h"
#include "common/utf8.h"
#include "confined_files.h"
#include "engine_formats.h"
#include "gdal_messages.h"
#include "input_folder.h"
#include "kml_writer.h"
#include "number_text.h"
#include "output_staging.h"
#include "shapefile_members.h"
#include "vector_input.h"
#include "vector_layers.h"

namespace yelt::engine::vector {

namespace fs = std::filesystem;

namespace {

// One output layer: the input layers that feed it, its fields and how each input field maps onto them.
struct OutputLayerPlan {
  std::string name;
  std::vector<OGRLayer*> sources;
  std::vector<std::vector<int>> field_maps;  // per source: output field index of each input field
  std::vector<std::unique_ptr<OGRFieldDefn>> fields;
  OGRwkbGeometryType geometry_type = wkbUnknown;
  bool force_multi_point = false;
  std::unique_ptr<OGRSpatialReference> srs;  // the output layer's coordinate system, may be null
};

OGRFieldType merged_field_type(OGRFieldType a, OGRFieldType b) {
  if (a == b) return a;
  const auto integral = [](OGRFieldType t) { return t == OFTInteger || t == OFTInteger64; };
  const auto numeric = [&](OGRFieldType t) { return integral(t) || t == OFTReal; };
  if (integral(a) && integral(b)) return OFTInteger64;
  if (numeric(a) && numeric(b)) return OFTReal;
  return OFTString;
}

// The fields of the layers merged into one output layer are matched by name, in the same case first. Within one
// layer, a field whose name differs from another's only in case is kept apart under a new name (Name2): the KML
// readers and shapefiles tell no case, so the two would become one and a value would be lost.
void add_source(OutputLayerPlan& plan, OGRLayer* layer, nlohmann::json& warnings) {
  OGRFeatureDefn* definition = layer->GetLayerDefn();
  const int count = definition->GetFieldCount();
  std::vector<int> map(static_cast<std::size_t>(count), -1);
  std::vector<bool> taken(plan.fields.size(), false);  // already fed by this layer
  const auto match = [&](const OGRFieldDefn& field, bool same_case) {
    for (std::size_t k = 0; k < taken.size(); ++k) {
      const char* name = plan.fields[k]->GetNameRef();
      if (!taken[k] && (same_case ? std::strcmp(name, field.GetNameRef()) == 0 : EQUAL(name, field.GetNameRef()))) {
        return static_cast<int>(k);
      }
    }
    return -1;
  };
  // The name of the output field that `name` would be taken for; empty when none.
  const auto named_alike = [&](const std::string& name) {
    for (const auto& existing : plan.fields) {
      if (EQUAL(existing->GetNameRef(), name.c_str())) return std::string(existing->GetNameRef());
    }
    return std::string();
  };
  for (const bool same_case : {true, false}) {
    for (int i = 0; i < count; ++i) {
      if (map[static_cast<std::size_t>(i)] >= 0) continue;
      const OGRFieldDefn* field = definition->GetFieldDefn(i);
      const int found = match(*field, same_case);
      if (found >= 0) {
        OGRFieldDefn& existing = *plan.fields[static_cast<std::size_t>(found)];
        const OGRFieldType merged = merged_field_type(existing.GetType(), field->GetType());
        if (merged != existing.GetType() || existing.GetSubType() != field->GetSubType()) {
          existing.SetSubType(OFSTNone);
          existing.SetType(merged);
          existing.SetWidth(0);
          existing.SetPrecision(0);
        } else {
          existing.SetWidth(std::max(existing.GetWidth(), field->GetWidth()));
        }
        map[static_cast<std::size_t>(i)] = found;
        taken[static_cast<std::size_t>(found)] = true;
        continue;
      }
      if (same_case) continue;
      auto added = std::make_unique<OGRFieldDefn>(field);
      if (const std::string alike = named_alike(field->GetNameRef()); !alike.empty()) {
        std::string name;
        for (int n = 2; !named_alike(name = field->GetNameRef() + std::to_string(n)).empty();) ++n;
        warnings.push_back("field " + std::string(field->GetNameRef()) + " of layer " + layer->GetName() +
                           " was renamed " + name + ", as its name differs from field " + alike + " only in case");
        added->SetName(name.c_str());
      }
      map[static_cast<std::size_t>(i)] = static_cast<int>(plan.fields.size());
      plan.fields.push_back(std::move(added));
      taken.push_back(true);
    }
  }
  plan.sources.push_back(layer);
  plan.field_maps.push_back(std::move(map));
}

enum class GeometryFamily { point, line, polygon, other };

GeometryFamily family_of(OGRwkbGeometryType type) {
  switch (wkbFlatten(type)) {
    case wkbPoint:
    case wkbMultiPoint: return GeometryFamily::point;
    case wkbLineString:
    case wkbMultiLineString: return GeometryFamily::line;
    case wkbPolygon:
    case wkbMultiPolygon: return GeometryFamily::polygon;
    default: return GeometryFamily::other;
  }
}

// A shapefile holds one kind of shape: pick it from what the input layers hold, or say why none fits.
std::string choose_shapefile_geometry(OutputLayerPlan& plan) {
  std::set<OGRwkbGeometryType> types;
  bool has_z = false;
  bool has_m = false;  // a shapefile holds measures: they are kept
  for (OGRLayer* layer : plan.sources) {
    bool layer_z = false;
    bool layer_m = false;
    const auto layer_types = layer_geometry_types(*layer, &layer_z, &layer_m);
    types.insert(layer_types.begin(), layer_types.end());
    has_z = has_z || layer_z;
    has_m = has_m || layer_m;
  }
  std::set<GeometryFamily> families;
  for (auto type : types) families.insert(family_of(type));
  if (families.count(GeometryFamily::other) > 0) {
    return "a shapefile cannot hold geometry collections or curved geometries";
  }
  if (families.size() > 1) {
    std::string kinds;
    for (auto family : families) {
      if (!kinds.empty()) kinds += ", ";
      kinds += family == GeometryFamily::point ? "points" : family == GeometryFamily::line ? "lines" : "polygons";
    }
    return "a shapefile holds one kind of geometry, but the input mixes " + kinds +
           "; convert it to GeoJSON, KML or KMZ instead";
  }
  OGRwkbGeometryType type = wkbUnknown;
  if (families.empty()) {
    type = wkbPoint;  // only empty geometries: any shape type reads back as null shapes
  } else if (*families.begin() == GeometryFamily::point) {
    plan.force_multi_point = types.count(wkbMultiPoint) > 0;
    type = plan.force_multi_point ? wkbMultiPoint : wkbPoint;
  } else if (*families.begin() == GeometryFamily::line) {
    type = wkbLineString;
  } else {
    type = wkbPolygon;
  }
  if (has_z) type = wkbSetZ(type);
  plan.geometry_type = has_m ? wkbSetM(type) : type;
  return {};
}

// Shapefiles and KML have no list fields, shapefiles keep no time of day, and KML declares no date fields:
// such values travel as text rather than being dropped or cut.
void adapt_field_types(const FormatInfo& target, OutputLayerPlan& plan) {
  if (target.name == "geojson") return;
  for (auto& field : plan.fields) {
    const OGRFieldType type = field->GetType();
    const bool list = type == OFTIntegerList || type == OFTInteger64List || type == OFTRealList ||
                      type == OFTStringList || type == OFTBinary;
    const bool timed = type == OFTTime || type == OFTDateTime;
    if (list || timed || (type == OFTDate && target.name != "shp")) {
      field->SetSubType(OFSTNone);
      field->SetType(OFTString);
      field->SetWidth(0);
      field->SetPrecision(0);
    }
  }
}

std::string sanitized_layer_name(const std::string& name) { return name.empty() ? std::string("layer") : name; }

// Sets the shapefile reader's code page for the run, when one is given.
class ScopedShapeEncoding {
 public:
  explicit ScopedShapeEncoding(const std::string& encoding) : set_(!encoding.empty()) {
    if (set_) CPLSetThreadLocalConfigOption("SHAPE_ENCODING", encoding.c_str());
  }
  ~ScopedShapeEncoding() {
    if (set_) CPLSetThreadLocalConfigOption("SHAPE_ENCODING", nullptr);
  }
  ScopedShapeEncoding(const ScopedShapeEncoding&) = delete;
  ScopedShapeEncoding& operator=(const ScopedShapeEncoding&) = delete;

 private:
  bool set_;
};

// Hands one copied feature to the output; false when the output refused it.
using FeatureWrite = std::function<bool(OGRFeature&)>;

struct Converter {
  const fs::path& input;
  const FormatInfo& source;
  const FormatInfo& target;
  const fs::path& output;
  const ProgressFn& progress;
  GdalMessages messages;
  nlohmann::json warnings = nlohmann::json::array();
  bool reprojected = false;
  GIntBig lost_geometry = 0;
  const KmlScan* kml_scan = nullptr;  // of a KML or KMZ input
  std::string undecoded_code_page = {};  // a shapefile's declared code page the reader cannot read
  GIntBig undecoded_values = 0;              // text values of it that were not UTF-8

  nlohmann::json run();
  void check_taken_as_lon_lat(OGRLayer& layer);
  void check_area_of_use(OGRLayer& layer);
  void plan_layers(GDALDataset& dataset, std::vector<OutputLayerPlan>& plans, GIntBig& total);
  void copy_layer(OutputLayerPlan& plan, OGRFeatureDefn& definition, const FeatureWrite& write, GIntBig total,
                  GIntBig& done);
  void write_with_gdal(GDALDataset& input, std::vector<OutputLayerPlan>& plans, const fs::path& written, GIntBig total,
                       GIntBig& done, nlohmann::json& layer_summaries);
  void write_kml(GDALDataset& input, std::vector<OutputLayerPlan>& plans, const fs::path& written, GIntBig total,
                 GIntBig& done, nlohmann::json& layer_summaries);
};

// World data reaches the edges of longitude and latitude give or take a rounding hair (a vertex at
// 180.00000000000006): that far outside, coordinates are longitude and latitude all the same, and are written at
// the edge.
constexpr double kEdgeHair = 1e-7;  // degrees, about a centimetre

double onto_edge(double value, double edge) {
  if (value > edge && value <= edge + kEdgeHair) return edge;
  if (value < -edge && value >= -edge - kEdgeHair) return -edge;
  return value;
}

// Puts coordinates a hair beyond the range of longitude and latitude on its edge, leaving all others as they are.
class OntoLonLatEdges final : public OGRCoordinateTransformation {
 public:
  OGRSpatialReference* GetSourceCS() override { return nullptr; }
  OGRSpatialReference* GetTargetCS() override { return nullptr; }
  int Transform(int count, double* x, double* y, double*, double*, int* success) override {
    for (int i = 0; i < count; ++i) {
      x[i] = onto_edge(x[i], 180);
      y[i] = onto_edge(y[i], 90);
      if (success != nullptr) success[i] = TRUE;
    }
    return TRUE;
  }
  OGRCoordinateTransformation* Clone() const override { return new OntoLonLatEdges(); }
  OGRCoordinateTransformation* GetInverse() const override { return nullptr; }
};

// Moves each longitude past 180 by whole turns into -180 to 180.
class OntoLongitudes final : public OGRCoordinateTransformation {
 public:
  OGRSpatialReference* GetSourceCS() override { return nullptr; }
  OGRSpatialReference* GetTargetCS() override { return nullptr; }
  int Transform(int count, double* x, double*, double*, double*, int* success) override {
    for (int i = 0; i < count; ++i) {
      x[i] = std::remainder(x[i], 360.0);
      if (success != nullptr) success[i] = TRUE;
    }
    return TRUE;
  }
  OGRCoordinateTransformation* Clone() const override { return new OntoLongitudes(); }
  OGRCoordinateTransformation* GetInverse() const override { return nullptr; }
};

// Whether `target` keeps the measures (M) of geometries. GeoJSON has no place for them; the KML writer counts
// its own loss.
bool holds_measures(const FormatInfo& target) { return target.name != kGeoJson; }

// `geometry` with its longitudes past 180 written within -180 to 180, as GDAL's date-line wrapping writes them:
// a shape wholly past the line is moved by a turn, one across it cut in two along it (as RFC 7946 asks of
// GeoJSON); null when every longitude lies within already.
std::unique_ptr<OGRGeometry> within_longitudes(const OGRGeometry& geometry) {
  OGREnvelope extent;
  geometry.getEnvelope(&extent);
  if (geometry.IsEmpty() || (extent.MinX >= -180 && extent.MaxX <= 180)) return nullptr;
  const char* const options[] = {"WRAPDATELINE=YES", nullptr};
  std::unique_ptr<OGRGeometry> wrapped(
      OGRGeometryFactory::transformWithOptions(&geometry, nullptr, const_cast<char**>(options)));
  OGREnvelope now;
  if (wrapped) wrapped->getEnvelope(&now);
  if (!wrapped || now.MinX < -180 || now.MaxX > 180) {
    // A shape the cut cannot take (a ring crossing itself): each point moved by a turn on its own.
    wrapped.reset(geometry.clone());
    OntoLongitudes turned;
    wrapped->transform(&turned);
  }
  return wrapped;
}

// Coordinates without a coordinate system are written as WGS 84 longitude and latitude only when they can be
// such: anything else (metres of a projection whose .prj is missing) would land somewhere else on the globe. So
// are coordinates of a layer that claims a geographic system: GDAL gives every GeoJSON without "crs" WGS 84, and a
// .prj can be wrong.
void Converter::check_taken_as_lon_lat(OGRLayer& layer) {
  const std::string name = layer.GetName();
  const OGRSpatialReference* srs = layer.GetSpatialRef();
  OGREnvelope extent;
  if (layer.GetExtent(&extent, TRUE) != OGRERR_NONE) return;
  // Longitudes past 180 (0 to 360 of Pacific-centred data, an island group kept beside its country across the
  // antimeridian) are longitudes all the same: they are written within -180 to 180 as the features are copied.
  if (extent.MinX < -360 - kEdgeHair || extent.MaxX > 360 + kEdgeHair || extent.MinY < -90 - kEdgeHair ||
      extent.MaxY > 90 + kEdgeHair) {
    // Every digit: an excess of a ten-millionth of a degree shows.
    const std::string range = "x " + shortest_text(extent.MinX) + " to " + shortest_text(extent.MaxX) + ", y " +
                              shortest_text(extent.MinY) + " to " + shortest_text(extent.MaxY);
    if (srs == nullptr) {
      throw EngineError("layer " + name + " has no coordinate system and its coordinates (" + range +
                        ") are not longitude and latitude; give the input its coordinate system (a .prj file for a "
                        "shapefile) and convert again");
    }
    const char* system = srs->GetName();
    throw EngineError("layer " + name + " claims the geographic coordinate system " +
                      (system != nullptr && *system != '\0' ? system : "it has") + ", but its coordinates (" + range +
                      ") are not longitude and latitude; give the input its true coordinate system (a .prj file "
                      "for a shapefile, a \"crs\" member for a GeoJSON file) and convert again");
  }
  if (srs == nullptr) {
    warnings.push_back("layer " + name +
                       " has no coordinate system; its coordinates were taken as WGS 84 longitude and latitude");
  }
}

// How far outside the area a coordinate system is made for a layer may lie before its placing is in doubt:
// data beside its zone or its country (a whole country in the zone of its middle, an island off the coast)
// stays well within it.
constexpr double kAreaOfUseMargin = 5;  // degrees

// Whether the ranges [a1, a2] and [b1, b2] of longitude meet, on the globe.
bool longitudes_meet(double a1, double a2, double b1, double b2) {
  for (const double turn : {-360.0, 0.0, 360.0}) {
    if (a1 + turn <= b2 && b1 <= a2 + turn) return true;
  }
  return false;
}

std::string degrees_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return std::string(text) == "-0.00" ? "0.00" : text;
}

// A declared coordinate system that does not fit the numbers (a map's own scaled units under a national
// system) places the data somewhere else on the globe without a word from PROJ: data far outside the area
// the system is made for is said to be there. Systems that know no area are not checked.
void Converter::check_area_of_use(OGRLayer& layer) {
  const OGRSpatialReference* srs = layer.GetSpatialRef();
  double west = 0, south = 0, east = 0, north = 0;
  const char* area = nullptr;
  if (srs == nullptr || !srs->GetAreaOfUse(&west, &south, &east, &north, &area)) return;
  OGREnvelope extent;
  if (layer.GetExtent(&extent, TRUE) != OGRERR_NONE) return;
  OGRSpatialReference from(*srs);
  from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  const OGRSpatialReference to = wgs84_lon_lat();
  const std::unique_ptr<OGRCoordinateTransformation> transform(OGRCreateCoordinateTransformation(&from, &to));
  double min_lon = 0, min_lat = 0, max_lon = 0, max_lat = 0;
  if (!transform ||
      !transform->TransformBounds(extent.MinX, extent.MinY, extent.MaxX, extent.MaxY, &min_lon, &min_lat, &max_lon,
                                  &max_lat, 21)) {
    messages.clear_error();
    return;
  }
  if (east < west) east += 360;  // an area across the antimeridian
  if (max_lon < min_lon) max_lon += 360;
  const bool near = min_lat <= north + kAreaOfUseMargin && max_lat >= south - kAreaOfUseMargin &&
                    longitudes_meet(min_lon, max_lon, west - kAreaOfUseMargin, east + kAreaOfUseMargin);
  if (near) return;
  const char* system = srs->GetName();
  const bool named = system != nullptr && *system != '\0';
  std::string area_name = area != nullptr ? area : "";
  while (!area_name.empty() && (area_name.back() == '.' || area_name.back() == ' ')) area_name.pop_back();
  warnings.push_back("layer " + std::string(layer.GetName()) + " lies far outside the area its coordinate system" +
                     (named ? " " + std::string(system) : std::string()) + " is made for" +
                     (area_name.empty() ? std::string() : " (" + area_name + ")") + ": it lands at longitude " + degrees_text(min_lon) + " to " +
                     degrees_text(max_lon) + ", latitude " + degrees_text(min_lat) + " to " + degrees_text(max_lat) +
                     "; if that is not where it lies, the coordinate system the input declares is not its own");
}

void Converter::plan_layers(GDALDataset& dataset, std::vector<OutputLayerPlan>& plans, GIntBig& total) {
  std::vector<OGRLayer*> layers;
  for (OGRLayer* layer : dataset.GetLayers()) {
    if (layer->GetGeomType() == wkbNone) {
      warnings.push_back("table " + std::string(layer->GetName()) + " has no geometry and was left out");
      continue;
    }
    const GIntBig count = layer->GetFeatureCount(TRUE);
    if (count <= 0) continue;
    total += count;
    layers.push_back(layer);
  }
  if (layers.empty()) throw EngineError("input holds no features: " + display_name(input));

  if (target.single_layer) {
    OutputLayerPlan plan;
    plan.name = output.stem().string();
    for (OGRLayer* layer : layers) add_source(plan, layer, warnings);
    if (layers.size() > 1) {
      warnings.push_back(std::to_string(layers.size()) + " layers were merged into one, as " +
                         std::string(target.display_name) + " holds a single layer");
    }
    plans.push_back(std::move(plan));
  } else {
    for (OGRLayer* layer : layers) {
      OutputLayerPlan plan;
      plan.name = sanitized_layer_name(layer->GetName());
      add_source(plan, layer, warnings);
      plan.geometry_type = layer->GetGeomType();
      plans.push_back(std::move(plan));
    }
  }

  for (auto& plan : plans) {
    adapt_field_types(target, plan);
    if (target.needs_wgs84) {
      plan.srs = std::make_unique<OGRSpatialReference>(wgs84_lon_lat());
      for (OGRLayer* layer : plan.sources) {
        const OGRSpatialReference* srs = layer->GetSpatialRef();
        if (srs == nullptr || srs->IsGeographic()) check_taken_as_lon_lat(*layer);
        check_area_of_use(*layer);
      }
    } else if (const OGRSpatialReference* first = plan.sources.front()->GetSpatialRef()) {
      plan.srs.reset(first->Clone());
      plan.srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    }
    if (target.name == "shp") {
      if (auto error = choose_shapefile_geometry(plan); !error.empty()) throw EngineError(error);
    } else if (plan.sources.size() > 1) {
      plan.geometry_type = wkbUnknown;
    }
  }
}

void Converter::copy_layer(OutputLayerPlan& plan, OGRFeatureDefn& definition, const FeatureWrite& write, GIntBig total,
                           GIntBig& done) {
  const bool kml_target = target.name == kKml || target.name == kKmz;
  const GIntBig step = std::max<GIntBig>(1, total / 200);
  for (std::size_t s = 0; s < plan.sources.size(); ++s) {
    OGRLayer& layer = *plan.sources[s];
    const std::string layer_name = layer.GetName();
    std::unique_ptr<OGRCoordinateTransformation> transform;
    const OGRSpatialReference* from = layer.GetSpatialRef();
    if (plan.srs && from == nullptr && !target.needs_wgs84) {
      warnings.push_back("layer " + layer_name + " has no coordinate system; its coordinates were written unchanged");
    } else if (plan.srs && from != nullptr) {
      OGRSpatialReference source_srs(*from);
      source_srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
      if (!source_srs.IsSame(plan.srs.get())) {
        transform.reset(OGRCreateCoordinateTransformation(&source_srs, plan.srs.get()));
        if (!transform) {
          const auto name_of = [](const OGRSpatialReference& srs) {
            const char* name = srs.GetName();
            return std::string(name != nullptr ? name : "its coordinate system");
          };
          throw EngineError("cannot reproject layer " + layer_name + " from " + name_of(source_srs) + " to " +
                            (target.needs_wgs84 ? std::string("WGS 84") : name_of(*plan.srs)));
        }
        reprojected = true;
      }
    }

    const std::vector<int>& map = plan.field_maps[s];
    // KML readers take times only in KML's own form (2007-01-14T21:05:02Z), not in OGR's text of them.
    std::vector<std::pair<int, int>> times;  // input field, output field
    for (int i = 0; kml_target && i < static_cast<int>(map.size()); ++i) {
      const OGRFieldType type = layer.GetLayerDefn()->GetFieldDefn(i)->GetType();
      const int to = map[static_cast<std::size_t>(i)];
      if ((type == OFTDate || type == OFTDateTime || type == OFTTime) && to >= 0 &&
          definition.GetFieldDefn(to)->GetType() == OFTString) {
        times.emplace_back(i, to);
      }
    }
    GIntBig wrapped = 0;   // features whose longitudes past 180 were written within -180 to 180
    GIntBig measured = 0;  // features whose measures the target cannot hold
    layer.ResetReading();
    std::size_t errors_before = messages.error_count();
    for (auto& feature : layer) {
      // GDAL reports a part it cannot read and hands the feature on without it.
      if (messages.error_count() != errors_before && feature->GetGeometryRef() == nullptr) ++lost_geometry;
      OGRFeature out(&definition);
      if (!map.empty() && out.SetFieldsFrom(feature.get(), map.data(), TRUE) != OGRERR_NONE) {
        throw EngineError("cannot copy the attributes of feature " + std::to_string(feature->GetFID()) +
                          " of layer " + layer_name);
      }
      if (!undecoded_code_page.empty()) {
        for (int i = 0; i < definition.GetFieldCount(); ++i) {
          if (definition.GetFieldDefn(i)->GetType() != OFTString || !out.IsFieldSetAndNotNull(i)) continue;
          const char* text = out.GetFieldAsString(i);
          if (is_valid_utf8(text)) continue;
          out.SetField(i, to_valid_utf8(text).c_str());
          ++undecoded_values;
        }
      }
      for (const auto& [from_field, to_field] : times) {
        if (feature->IsFieldSetAndNotNull(from_field)) out.SetField(to_field, kml_time_text(*feature, from_field).c_str());
      }
      if (kml_target) out.SetStyleString(feature->GetStyleString());
      if (OGRGeometry* geometry = feature->StealGeometry()) {
        std::unique_ptr<OGRGeometry> owned(geometry);
        if (transform && owned->transform(transform.get()) != OGRERR_NONE) {
          throw EngineError("feature " + std::to_string(feature->GetFID()) + " of layer " + layer_name +
                            " cannot be reprojected" + (target.needs_wgs84 ? " to WGS 84" : ""));
        }
        if (target.needs_wgs84) {
          OntoLonLatEdges onto_edges;
          owned->transform(&onto_edges);
          if (auto within = within_longitudes(*owned)) {
            owned = std::move(within);
            ++wrapped;
          }
        }
        if (!holds_measures(target) && owned->IsMeasured()) {
          owned->setMeasured(FALSE);
          ++measured;
        }
        if (plan.force_multi_point) owned.reset(OGRGeometryFactory::forceToMultiPoint(owned.release()));
        out.SetGeometryDirectly(owned.release());
      }
      messages.clear_error();
      if (!write(out)) {
        const std::string reason = messages.last_error();
        throw EngineError("cannot write feature " + std::to_string(feature->GetFID()) + " of layer " + layer_name +
                          (reason.empty() ? std::string() : ": " + reason));
      }
      errors_before = messages.error_count();
      ++done;
      if (done % step == 0) {
        report_or_stop(progress, 5.0 + 90.0 * static_cast<double>(done) / static_cast<double>(std::max(total, done)),
                       "writing features " + std::to_string(done) + " of " + std::to_string(total));
      }
    }
    const auto counted = [](GIntBig count) {
      return " (" + std::to_string(count) + (count == 1 ? " feature)" : " features)");
    };
    if (wrapped > 0) {
      warnings.push_back("layer " + layer_name + ": longitudes past 180 were written within -180 to 180, shapes "
                         "across the antimeridian cut in two there" + counted(wrapped));
    }
    if (measured > 0) {
      warnings.push_back("layer " + layer_name + ": the measures (M) of geometries were left out, as " +
                         std::string(target.display_name) + " holds none" + counted(measured));
    }
  }
}

void Converter::write_with_gdal(GDALDataset& /*input*/, std::vector<OutputLayerPlan>& plans, const fs::path& written,
                                GIntBig total, GIntBig& done, nlohmann::json& layer_summaries) {
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(target.write_driver);
  if (driver == nullptr) throw EngineError(std::string("the ") + target.write_driver + " writer is not available");
  GDALDatasetUniquePtr out(driver->Create(written.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  if (!out) throw EngineError("cannot create the " + std::string(target.display_name) + " output: " + messages.last_error());

  CPLStringList layer_options;
  if (target.name == kShp) layer_options.SetNameValue("ENCODING", "UTF-8");

  for (auto& plan : plans) {
    OGRLayer* out_layer =
        out->CreateLayer(plan.name.c_str(), plan.srs.get(), plan.geometry_type, layer_options.List());
    if (out_layer == nullptr) throw EngineError("cannot create output layer " + plan.name + ": " + messages.last_error());
    for (const auto& field : plan.fields) {
      if (out_layer->CreateField(field.get(), TRUE) != OGRERR_NONE) {
        throw EngineError("cannot create field " + std::string(field->GetNameRef()) + ": " + messages.last_error());
      }
    }
    const GIntBig before = done;
    copy_layer(plan, *out_layer->GetLayerDefn(), [&](OGRFeature& f) { return out_layer->CreateFeature(&f) == OGRERR_NONE; },
               total, done);
    layer_summaries.push_back({{"name", plan.name}, {"feature_count", done - before}});
  }

  report_or_stop(progress, 96, "finishing " + std::string(target.display_name));
  messages.clear_error();
  out.reset();  // some writers produce the file only when closed
  if (!messages.last_error().empty()) throw EngineError("cannot finish the output: " + messages.last_error());
}

// The styles an input shares among its features (a KML's <Style id>), by name.
std::vector<std::pair<std::string, std::string>> shared_styles(GDALDataset& input) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto add = [&](OGRStyleTable* table) {
    if (table == nullptr) return;
    table->ResetStyleStringReading();
    while (const char* style = table->GetNextStyle()) {
      const char* name = table->GetLastStyleName();
      if (name == nullptr || *name == '\0') continue;
      if (std::none_of(out.begin(), out.end(), [&](const auto& s) { return s.first == name; })) out.emplace_back(name, style);
    }
  };
  add(input.GetStyleTable());
  for (OGRLayer* layer : input.GetLayers()) add(layer->GetStyleTable());
  return out;
}

// An href that names a place on the web (http:, https:, file: and other schemes): it stays as written.
bool is_url(const std::string& href) {
  const size_t colon = href.find(':');
  if (colon == std::string::npos || colon < 2 || std::isalpha(static_cast<unsigned char>(href[0])) == 0) return false;
  return std::all_of(href.begin(), href.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  });
}

// The icons a KML input's styles name, opened beneath the input's folder, to be packed into a KMZ under the paths
// they are named by; what cannot be packed is said in `warnings`.
std::vector<std::pair<std::string, ConfinedFile>> icons_to_pack(const fs::path& input, const KmlScan& scan,
                                                                nlohmann::json& warnings) {
  std::vector<std::pair<std::string, ConfinedFile>> out;
  const ConfinedFolder folder(input_folder_of(input));
  std::set<std::string> entries;
  for (const std::string& href : scan.icon_hrefs) {
    if (is_url(href)) continue;
    const std::string path = percent_decode(href);
    const std::string entry = fs::path(path).lexically_normal().generic_string();
    if (entries.count(entry) > 0) continue;
    // A drive letter (C:\icons\pin.png) names a place on another machine's disk.
    ConfinedFile file;
    file.status = path.size() > 1 && path[1] == ':' ? ConfinedOpen::kOutside : ConfinedOpen::kFailed;
    if (file.status != ConfinedOpen::kOutside) file = folder.open(path);
    switch (file.status) {
      case ConfinedOpen::kOpened:
        entries.insert(entry);
        out.emplace_back(entry, std::move(file));
        break;
      case ConfinedOpen::kOutside:
        warnings.push_back("icon " + href + " lies outside the input's folder and was not packed into the KMZ");
        break;
      case ConfinedOpen::kProgramFile:
        warnings.push_back("icon " + href + " is one of this program's own files and was not packed into the KMZ");
        break;
      case ConfinedOpen::kMissing:
        warnings.push_back("icon " + href + " was not found beside the input and was not packed into the KMZ");
        break;
      case ConfinedOpen::kNotAFile:
      case ConfinedOpen::kFailed:
        warnings.push_back("cannot read icon " + href + "; it was not packed into the KMZ");
        break;
    }
  }
  return out;
}

void Converter::write_kml(GDALDataset& input, std::vector<OutputLayerPlan>& plans, const fs::path& written,
                          GIntBig total, GIntBig& done, nlohmann::json& layer_summaries) {
  KmlWriter writer(written, target.name == kKmz);
  // A KML input's own styles as it wrote them; the reader's style strings lose some of what they hold.
  auto styles = shared_styles(input);
  if (kml_scan != nullptr) {
    writer.write_style_elements(kml_scan->styles, kml_scan->member_ids);
    std::erase_if(styles, [&](const auto& style) {
      return std::any_of(kml_scan->styles.begin(), kml_scan->styles.end(),
                         [&](const auto& kept) { return kept.first == style.first; });
    });
  }
  writer.write_styles(styles);
  for (auto& plan : plans) {
    OGRFeatureDefn* definition = new OGRFeatureDefn(plan.name.c_str());
    definition->Reference();
    const std::unique_ptr<OGRFeatureDefn, void (*)(OGRFeatureDefn*)> held(definition,
                                                                          [](OGRFeatureDefn* d) { d->Release(); });
    for (const auto& field : plan.fields) definition->AddFieldDefn(field.get());
    writer.begin_layer(plan.name, *definition);
    const GIntBig before = done;
    copy_layer(plan, *definition, [&](OGRFeature& f) { return writer.write(f), true; }, total, done);
    writer.end_layer();
    layer_summaries.push_back({{"name", plan.name}, {"feature_count", done - before}});
  }
  report_or_stop(progress, 96, "finishing " + std::string(target.display_name));
  // A KMZ carries the icons of a KML input beside its document; a KML holds no files, so those packed in a KMZ
  // input stay behind.
  std::vector<std::pair<std::string, ConfinedFile>> icons;
  if (kml_scan != nullptr && target.name == kKmz) icons = icons_to_pack(this->input, *kml_scan, warnings);
  std::vector<KmlWriter::PackedFile> packed;
  for (const auto& [name, file] : icons) packed.push_back({name, &file});
  writer.finish(packed);
  for (const auto& warning : writer.warnings()) warnings.push_back(warning);
  if (kml_scan == nullptr) return;
  if (target.name == kKml && !kml_scan->packed_files.empty()) {
    constexpr size_t kNamed = 10;
    const auto& files = kml_scan->packed_files;
    std::string named;
    for (size_t i = 0; i < files.size() && i < kNamed; ++i) named += (i == 0 ? "" : ", ") + files[i];
    if (files.size() > kNamed) named += " and " + std::to_string(files.size() - kNamed) + " more";
    warnings.push_back("the files packed in " + display_name(this->input) +
                       " beside its document were left behind, as a KML holds none: " + named);
  }
  const auto listed = [](const std::set<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
  };
  if (kml_scan->places_losing_style > 0) {
    const size_t count = kml_scan->places_losing_style;
    warnings.push_back("styles written inside places of " + display_name(this->input) + ": " +
                       listed(kml_scan->own_style_losses) + " were left out, as the KML reader does not give them (" +
                       std::to_string(count) + (count == 1 ? " place)" : " places)"));
  }
  if (!kml_scan->repeated_style_ids.empty()) {
    warnings.push_back("shared styles of " + display_name(this->input) + ": styles whose id an earlier style has (" +
                       listed(kml_scan->repeated_style_ids) + ") were left out, as the KML reader leaves them out");
  }
  if (!kml_scan->shared_style_losses.empty()) {
    warnings.push_back("shared styles of " + display_name(this->input) + ": elements of other vocabularies than KML's (" +
                       listed(kml_scan->shared_style_losses) + ") were left out");
  }
}

nlohmann::json Converter::run() {
  if (auto error = check_vector_input(input, source); !error.empty()) throw EngineError(error);
  std::string assumed;
  std::string declared;
  if (source.name == kShp) {
    check_shapefile_members(input);
    assumed = assumed_dbf_encoding(input);
    declared = declared_code_page(input);
  }
  messages.hide(fs::absolute(input).parent_path());
  report_or_stop(progress, 0, "reading " + display_name(input));
  // Undeclared text that is not UTF-8 is read in the code page it most likely is, and the output says so; a
  // declared code page the reader would not take as written is given in the name it knows.
  const ScopedShapeEncoding shape_encoding(!assumed.empty() ? assumed : reader_code_page(declared));
  if (!assumed.empty()) {
    warnings.push_back("shapefile " + display_name(input) + " declares no code page (no .cpg file) and its text is not UTF-8; it was read as " +
                       (assumed == "CP936" ? std::string("GBK (code page 936)") : std::string("ISO-8859-1 (Latin-1)")));
  }

  OpenedInput opened = open_vector_input(input, source, messages);
  if (!opened.dataset) throw EngineError(opened.error);
  if (!declared.empty()) {
    // The reader passes the bytes on as they are when it cannot read the code page.
    for (OGRLayer* layer : opened.dataset->GetLayers()) {
      const char* used = layer->GetMetadataItem("SOURCE_ENCODING", "SHAPEFILE");
      if (used == nullptr || *used == '\0') undecoded_code_page = declared;
    }
  }
  if (source.name == kKml || source.name == kKmz) kml_scan = &opened.kml;

  std::vector<OutputLayerPlan> plans;
  GIntBig total = 0;
  plan_layers(*opened.dataset, plans, total);
  report_or_stop(progress, 5, "writing " + std::string(target.display_name));

  OutputStaging staging(output);
  messages.hide(fs::absolute(output).parent_path());
  messages.hide(fs::absolute(staging.folder()));
  // Writers choose what they write by the extension they are given.
  const fs::path written = staging.folder() / (staging.path().stem().string() + std::string(target.write_extension));

  GIntBig done = 0;
  nlohmann::json layer_summaries = nlohmann::json::array();
  if (target.name == kKml || target.name == kKmz) {
    write_kml(*opened.dataset, plans, written, total, done, layer_summaries);
  } else {
    write_with_gdal(*opened.dataset, plans, written, total, done, layer_summaries);
  }

  // A shapefile is named by its .shp; other outputs take the requested name as it is.
  const fs::path main = main_output_file(staging.path(), target);
  std::error_code ec;
  if (!fs::is_regular_file(written, ec)) throw EngineError("the writer produced no output file");
  if (written != main) {
    fs::rename(written, main, ec);
    if (ec) throw EngineError("cannot name the output " + main.filename().string() + ": " + ec.message());
  }
  report_or_stop(progress, 99, "saving " + main.filename().string());
  staging.commit(main);
  report_or_stop(progress, 100, "done");

  if (lost_geometry > 0) {
    warnings.push_back(std::to_string(lost_geometry) + " of " + std::to_string(done) +
                       " features lost their geometry: it could not be read");
  }
  if (undecoded_values > 0) {
    warnings.push_back("shapefile " + display_name(input) + " declares the code page " + undecoded_code_page +
                       " (in its .cpg file), which cannot be read; what of its text is not UTF-8 was written as "
                       "U+FFFD (" + std::to_string(undecoded_values) + (undecoded_values == 1 ? " value)" : " values)"));
  }
  for (const auto& warning : messages.warnings()) {
    // The reader's word for bytes the code page has no character for names the code page by its own name.
    if (!declared.empty() && warning.rfind("One or several characters couldn't be converted correctly from ", 0) == 0) {
      warnings.push_back("shapefile " + display_name(input) + ": characters that its declared code page " + declared +
                         " (in its .cpg file) does not have were left out of its text");
    } else {
      warnings.push_back(warning);
    }
  }
  return {
      {"feature_count", done},
      {"layer_count", plans.size()},
      {"layers", layer_summaries},
      {"reprojected_to_wgs84", reprojected && target.needs_wgs84},
      {"warnings", warnings},
  };
}

}  // namespace

nlohmann::json convert(const fs::path& input, const std::string& source_format, const std::string& target_format,
                       const fs::path& output, const nlohmann::json& /*params: these formats take none*/,
                       const ProgressFn& progress) {
  const std::string from = canonical_format(source_format);
  const std::string to = canonical_format(target_format);
  const FormatInfo* source = from.empty() ? format_of_path(input) : find_format(from);
  const FormatInfo* target = find_format(to);
  const auto is_vector = [](const FormatInfo* f) { return f != nullptr && f->kind == FormatKind::kVector; };
  if (!is_vector(source) || !source->readable || !is_vector(target) || !target->writable || source == target) {
    throw EngineError("cannot convert " + (from.empty() ? display_name(input) : from) + " to " + to +
                      " with the vector converter");
  }
  ensure_gdal_registered();
  Converter converter{input, *source, *target, output, progress, {}};
  return converter.run();
}

}  // namespace yelt::engine::vector
