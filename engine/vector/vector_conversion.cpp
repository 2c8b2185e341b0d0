#include "vector_conversion.h"

#include <algorithm>
#include <map>
#include <memory>

#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "gdal_messages.h"
#include "staged_output.h"
#include "vector_formats.h"
#include "vector_input.h"
#include "vector_layers.h"

namespace yelt::engine::vector {

namespace fs = std::filesystem;

std::vector<Direction> directions() {
  std::vector<Direction> out;
  for (const auto& source : vector_formats()) {
    for (const auto& target : vector_formats()) {
      if (target.write_driver == nullptr || source.name == target.name) continue;
      out.push_back({std::string(source.name), std::string(target.name)});
    }
  }
  return out;
}

namespace {

const char* const kStopped = "conversion stopped";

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

void add_source(OutputLayerPlan& plan, OGRLayer* layer) {
  OGRFeatureDefn* definition = layer->GetLayerDefn();
  std::vector<int> map(static_cast<std::size_t>(definition->GetFieldCount()), -1);
  for (int i = 0; i < definition->GetFieldCount(); ++i) {
    const OGRFieldDefn* field = definition->GetFieldDefn(i);
    auto same_name = std::find_if(plan.fields.begin(), plan.fields.end(), [&](const auto& existing) {
      return EQUAL(existing->GetNameRef(), field->GetNameRef());
    });
    if (same_name == plan.fields.end()) {
      map[static_cast<std::size_t>(i)] = static_cast<int>(plan.fields.size());
      plan.fields.push_back(std::make_unique<OGRFieldDefn>(field));
      continue;
    }
    OGRFieldDefn& existing = **same_name;
    const OGRFieldType merged = merged_field_type(existing.GetType(), field->GetType());
    if (merged != existing.GetType() || existing.GetSubType() != field->GetSubType()) {
      existing.SetSubType(OFSTNone);
      existing.SetType(merged);
      existing.SetWidth(0);
      existing.SetPrecision(0);
    } else {
      existing.SetWidth(std::max(existing.GetWidth(), field->GetWidth()));
    }
    map[static_cast<std::size_t>(i)] = static_cast<int>(same_name - plan.fields.begin());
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
  for (OGRLayer* layer : plan.sources) {
    bool layer_z = false;
    const auto layer_types = layer_geometry_types(*layer, &layer_z);
    types.insert(layer_types.begin(), layer_types.end());
    has_z = has_z || layer_z;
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
  plan.geometry_type = has_z ? wkbSetZ(type) : type;
  return {};
}

// Shapefiles and KML have no list fields, shapefiles keep no time of day, and KML declares no date fields:
// such values travel as text rather than being dropped or cut.
void adapt_field_types(const VectorFormat& target, OutputLayerPlan& plan) {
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

bool report(const ProgressFn& progress, double percent, const std::string& message) {
  return !progress || progress(std::clamp(percent, 0.0, 100.0), message);
}

struct Converter {
  const fs::path& input;
  const VectorFormat& source;
  const VectorFormat& target;
  const fs::path& output;
  const ProgressFn& progress;
  GdalMessages messages;
  nlohmann::json warnings = nlohmann::json::array();
  bool reprojected = false;

  ConversionOutcome fail(std::string error) {
    ConversionOutcome outcome;
    outcome.error = std::move(error);
    return outcome;
  }

  ConversionOutcome run();
  std::string plan_layers(GDALDataset& dataset, std::vector<OutputLayerPlan>& plans, GIntBig& total);
  std::string copy_layer(OutputLayerPlan& plan, OGRLayer& out_layer, GIntBig total, GIntBig& done);
};

std::string Converter::plan_layers(GDALDataset& dataset, std::vector<OutputLayerPlan>& plans, GIntBig& total) {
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
  if (layers.empty()) return "input holds no features: " + display_name(input);

  if (target.single_layer) {
    OutputLayerPlan plan;
    plan.name = output.stem().string();
    for (OGRLayer* layer : layers) add_source(plan, layer);
    if (layers.size() > 1) {
      warnings.push_back(std::to_string(layers.size()) + " layers were merged into one, as " +
                         std::string(target.display_name) + " holds a single layer");
    }
    plans.push_back(std::move(plan));
  } else {
    for (OGRLayer* layer : layers) {
      OutputLayerPlan plan;
      plan.name = sanitized_layer_name(layer->GetName());
      add_source(plan, layer);
      plan.geometry_type = layer->GetGeomType();
      plans.push_back(std::move(plan));
    }
  }

  for (auto& plan : plans) {
    adapt_field_types(target, plan);
    if (target.needs_wgs84) {
      plan.srs = std::make_unique<OGRSpatialReference>(wgs84_lon_lat());
    } else if (const OGRSpatialReference* first = plan.sources.front()->GetSpatialRef()) {
      plan.srs.reset(first->Clone());
      plan.srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    }
    if (target.name == "shp") {
      if (auto error = choose_shapefile_geometry(plan); !error.empty()) return error;
    } else if (plan.sources.size() > 1) {
      plan.geometry_type = wkbUnknown;
    }
  }
  return {};
}

std::string Converter::copy_layer(OutputLayerPlan& plan, OGRLayer& out_layer, GIntBig total, GIntBig& done) {
  const GIntBig step = std::max<GIntBig>(1, total / 200);
  for (std::size_t s = 0; s < plan.sources.size(); ++s) {
    OGRLayer& layer = *plan.sources[s];
    const std::string layer_name = layer.GetName();
    std::unique_ptr<OGRCoordinateTransformation> transform;
    const OGRSpatialReference* from = layer.GetSpatialRef();
    if (plan.srs && from == nullptr) {
      warnings.push_back("layer " + layer_name + " has no coordinate system; its coordinates were written unchanged");
    } else if (plan.srs && from != nullptr) {
      OGRSpatialReference source_srs(*from);
      source_srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
      if (!source_srs.IsSame(plan.srs.get())) {
        transform.reset(OGRCreateCoordinateTransformation(&source_srs, plan.srs.get()));
        if (!transform) {
          return "cannot reproject layer " + layer_name + " from " + std::string(source_srs.GetName()) + " to " +
                 (target.needs_wgs84 ? std::string("WGS 84") : std::string(plan.srs->GetName()));
        }
        reprojected = true;
      }
    }

    const std::vector<int>& map = plan.field_maps[s];
    layer.ResetReading();
    for (auto& feature : layer) {
      OGRFeature out(out_layer.GetLayerDefn());
      if (!map.empty() && out.SetFieldsFrom(feature.get(), map.data(), TRUE) != OGRERR_NONE) {
        return "cannot copy the attributes of feature " + std::to_string(feature->GetFID()) + " of layer " +
               layer_name;
      }
      if (OGRGeometry* geometry = feature->StealGeometry()) {
        std::unique_ptr<OGRGeometry> owned(geometry);
        if (transform && owned->transform(transform.get()) != OGRERR_NONE) {
          return "feature " + std::to_string(feature->GetFID()) + " of layer " + layer_name +
                 " cannot be reprojected" + (target.needs_wgs84 ? " to WGS 84" : "");
        }
        if (plan.force_multi_point) owned.reset(OGRGeometryFactory::forceToMultiPoint(owned.release()));
        out.SetGeometryDirectly(owned.release());
      }
      messages.clear_error();
      if (out_layer.CreateFeature(&out) != OGRERR_NONE) {
        const std::string reason = messages.last_error();
        return "cannot write feature " + std::to_string(feature->GetFID()) + " of layer " + layer_name +
               (reason.empty() ? std::string() : ": " + reason);
      }
      ++done;
      if (done % step == 0 &&
          !report(progress, 5.0 + 90.0 * static_cast<double>(done) / static_cast<double>(std::max(total, done)),
                  "writing features " + std::to_string(done) + " of " + std::to_string(total))) {
        return kStopped;
      }
    }
  }
  return {};
}

ConversionOutcome Converter::run() {
  if (auto error = check_vector_input(input, source); !error.empty()) return fail(error);
  messages.hide(fs::absolute(input).parent_path());
  if (!report(progress, 0, "reading " + display_name(input))) return fail(kStopped);

  OpenedInput opened = open_vector_input(input, source, messages);
  if (!opened.dataset) return fail(opened.error);

  std::vector<OutputLayerPlan> plans;
  GIntBig total = 0;
  if (auto error = plan_layers(*opened.dataset, plans, total); !error.empty()) return fail(error);
  if (!report(progress, 5, "writing " + std::string(target.display_name))) return fail(kStopped);

  std::string error;
  auto staged = StagedOutput::create(output, error);
  if (!staged) return fail(error);
  messages.hide(fs::absolute(output).parent_path());
  const fs::path written = staged->main_file(std::string(target.write_extension));

  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(target.write_driver);
  if (driver == nullptr) return fail(std::string("the ") + target.write_driver + " writer is not available");
  GDALDatasetUniquePtr out(driver->Create(written.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  if (!out) return fail("cannot create the " + std::string(target.display_name) + " output: " + messages.last_error());

  CPLStringList layer_options;
  if (target.name == "shp") layer_options.SetNameValue("ENCODING", "UTF-8");

  GIntBig done = 0;
  nlohmann::json layer_summaries = nlohmann::json::array();
  for (auto& plan : plans) {
    OGRLayer* out_layer =
        out->CreateLayer(plan.name.c_str(), plan.srs.get(), plan.geometry_type, layer_options.List());
    if (out_layer == nullptr) return fail("cannot create output layer " + plan.name + ": " + messages.last_error());
    for (const auto& field : plan.fields) {
      if (out_layer->CreateField(field.get(), TRUE) != OGRERR_NONE) {
        return fail("cannot create field " + std::string(field->GetNameRef()) + ": " + messages.last_error());
      }
    }
    const GIntBig before = done;
    if (auto copy_error = copy_layer(plan, *out_layer, total, done); !copy_error.empty()) {
      return fail(copy_error);
    }
    layer_summaries.push_back({{"name", plan.name}, {"feature_count", done - before}});
  }

  if (!report(progress, 96, "finishing " + std::string(target.display_name))) return fail(kStopped);
  messages.clear_error();
  out.reset();  // some writers (KML) produce the file only when closed
  if (!messages.last_error().empty()) return fail("cannot finish the output: " + messages.last_error());

  // A shapefile is named by its .shp; other outputs take the requested name as it is.
  const fs::path final_main = target.name == "shp" ? fs::path(output).replace_extension(".shp") : output;
  if (!report(progress, 99, "saving " + final_main.filename().string())) return fail(kStopped);
  if (auto publish_error = staged->publish(written, final_main); !publish_error.empty()) return fail(publish_error);
  report(progress, 100, "done");

  for (const auto& warning : messages.warnings()) warnings.push_back(warning);
  ConversionOutcome outcome;
  outcome.ok = true;
  outcome.summary = {
      {"source_format", std::string(source.name)},
      {"target_format", std::string(target.name)},
      {"feature_count", done},
      {"layer_count", plans.size()},
      {"layers", layer_summaries},
      {"reprojected_to_wgs84", reprojected && target.needs_wgs84},
      {"warnings", warnings},
  };
  return outcome;
}

}  // namespace

ConversionOutcome convert(const fs::path& input, const std::string& source_format, const std::string& target_format,
                          const fs::path& output, const nlohmann::json& /*params: these formats take none*/,
                          const ProgressFn& progress) {
  ensure_gdal_registered();
  const VectorFormat* source =
      source_format.empty() ? vector_format_for_path(input) : find_vector_format(canonical_format_name(source_format));
  const VectorFormat* target = find_vector_format(canonical_format_name(target_format));
  const std::string from = source != nullptr ? std::string(source->name) : canonical_format_name(source_format);
  const std::string to = canonical_format_name(target_format);
  ConversionOutcome refused;
  if (source == nullptr || target == nullptr || target->write_driver == nullptr || source == target) {
    refused.error = "cannot convert " + (from.empty() ? display_name(input) : from) + " to " + to +
                    " with the vector converter";
    return refused;
  }
  try {
    Converter converter{input, *source, *target, output, progress, {}};
    return converter.run();
  } catch (const std::exception& e) {
    // The staged output has been removed on the way out; only the reason is left to give.
    refused.error = std::string("conversion failed: ") + e.what();
    return refused;
  }
}

}  // namespace yelt::engine::vector
