/*
 * Reports what a vector input holds, as JSON, without converting it. probe picks the format from
 * the path, registers GDAL and hands off to probe_vector, which checks and opens the input and
 * then walks each layer for its feature count, geometry type names, CRS description and extent.
 * Extents are gathered twice, in native coordinates and reprojected to WGS 84 longitude/latitude.
 * The total box is given in WGS 84 only when every layer that has an extent could be reprojected;
 * otherwise it is the native union with a null bbox_crs.
 */
#include <algorithm>
#include <limits>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "common/ascii_text.h"
#include "gdal_messages.h"
#include "vector_conversion.h"
#include "engine_formats.h"
#include "vector_input.h"
#include "vector_layers.h"

namespace yelt::engine::vector {

namespace fs = std::filesystem;

namespace {

// Starts inverted, min at +infinity and max at -infinity, so the first add sets all four sides and
// to_json gives null until something is added.
struct Bounds {
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();

  void add(double x0, double y0, double x1, double y1) {
    min_x = std::min(min_x, x0);
    min_y = std::min(min_y, y0);
    max_x = std::max(max_x, x1);
    max_y = std::max(max_y, y1);
  }
  bool empty() const { return min_x > max_x; }
  nlohmann::json to_json() const {
    if (empty()) return nullptr;
    return nlohmann::json::array({min_x, min_y, max_x, max_y});
  }
};

// format must be non-null, as probe ensures; a non-empty message from check_vector_input is thrown
// before GDAL opens the file.
std::optional<nlohmann::json> probe_vector(const fs::path& input, const FormatInfo* format) {
  if (auto error = check_vector_input(input, *format); !error.empty()) throw EngineError(error);
  GdalMessages messages;
  messages.hide(fs::absolute(input).parent_path());
  OpenedInput opened = open_vector_input(input, *format, messages);
  if (!opened.dataset) {
    // .json also names 3D Tiles sets and other documents: a .json that is not GeoJSON is someone else's input.
    if (ascii_lower(input.extension().string()) == ".json") return std::nullopt;
    throw EngineError(opened.error);
  }

  nlohmann::json layers = nlohmann::json::array();
  std::set<std::string> all_types;
  GIntBig feature_count = 0;
  Bounds native;
  Bounds lon_lat;
  bool every_crs_known = true;
  // Takes the first non-null layer CRS description as the dataset's; it stays null with no layers.
  nlohmann::json first_crs = nullptr;
  const OGRSpatialReference wgs84 = wgs84_lon_lat();

  for (OGRLayer* layer : opened.dataset->GetLayers()) {
    const GIntBig count = layer->GetFeatureCount(TRUE);
    // A negative count, where GDAL could not count, adds nothing to the total, while the layer's
    // own entry keeps the raw value.
    feature_count += std::max<GIntBig>(count, 0);
    nlohmann::json types = nlohmann::json::array();
    for (auto type : layer_geometry_types(*layer)) {
      types.push_back(geometry_type_name(type));
      all_types.insert(geometry_type_name(type));
    }
    const OGRSpatialReference* srs = layer->GetSpatialRef();
    nlohmann::json crs = crs_description(srs);
    nlohmann::json extent = nullptr;
    OGREnvelope envelope;
    // An extent is asked for only on layers with a geometry type and at least one feature; TRUE
    // lets GDAL scan features when the driver has no stored extent.
    if (layer->GetGeomType() != wkbNone && count > 0 && layer->GetExtent(&envelope, TRUE) == OGRERR_NONE) {
      extent = nlohmann::json::array({envelope.MinX, envelope.MinY, envelope.MaxX, envelope.MaxY});
      native.add(envelope.MinX, envelope.MinY, envelope.MaxX, envelope.MaxY);
      bool transformed = false;
      if (srs != nullptr) {
        // The copy gets traditional GIS axis order (x first) without changing the layer's own
        // reference object.
        OGRSpatialReference from(*srs);
        from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        std::unique_ptr<OGRCoordinateTransformation> to_wgs84(OGRCreateCoordinateTransformation(&from, &wgs84));
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        if (to_wgs84 && to_wgs84->TransformBounds(envelope.MinX, envelope.MinY, envelope.MaxX, envelope.MaxY, &x0,
                                                  &y0, &x1, &y1, 21)) {
          lon_lat.add(x0, y0, x1, y1);
          transformed = true;
        }
      }
      // A layer with an extent but no SRS, or whose transform fails, makes the whole bbox native.
      every_crs_known = every_crs_known && transformed;
    }
    if (first_crs.is_null()) first_crs = crs;
    layers.push_back({{"name", layer->GetName()},
                      {"feature_count", count},
                      {"geometry_types", types},
                      {"crs", crs},
                      {"extent", extent}});
  }

  const bool in_wgs84 = every_crs_known && !lon_lat.empty();
  nlohmann::json info = {
      {"kind", "vector"},
      {"format", std::string(format->name)},
      {"size_bytes", vector_input_size(input, *format)},
      {"layer_count", layers.size()},
      {"feature_count", feature_count},
      {"geometry_types", all_types},
      {"crs", first_crs},
      {"bbox", in_wgs84 ? lon_lat.to_json() : native.to_json()},
      {"bbox_crs", in_wgs84 ? nlohmann::json("EPSG:4326") : nlohmann::json(nullptr)},
      {"layers", layers},
  };
  // Zero features, including no layers at all, still returns the info, with a warning.
  if (feature_count == 0) info["warnings"] = nlohmann::json::array({"input holds no features"});
  return info;
}

}  // namespace

// Returns nullopt for an unknown or non-vector format, so GDAL drivers are registered only for
// vector paths.
std::optional<nlohmann::json> probe(const fs::path& input) {
  const FormatInfo* format = format_of_path(input);
  if (format == nullptr || format->kind != FormatKind::kVector) return std::nullopt;
  ensure_gdal_registered();
  return probe_vector(input, format);
}

}  // namespace yelt::engine::vector
