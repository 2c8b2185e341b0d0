/*
 * Answers what a layer holds for both conversion and probe: its flat geometry types with whether
 * any geometry has Z or M, readable type names, a WGS 84 longitude/latitude reference, and a JSON
 * description of a coordinate system.
 */
#include "vector_layers.h"

#include <cstdlib>

namespace yelt::engine::vector {

std::set<OGRwkbGeometryType> layer_geometry_types(OGRLayer& layer, bool* has_z, bool* has_m) {
  std::set<OGRwkbGeometryType> types;
  const OGRwkbGeometryType declared = layer.GetGeomType();
  // For wkbNone, the Z/M outputs are left untouched, so the caller's starting values stand.
  if (declared == wkbNone) return types;
  // A specific declared type such as wkbPolygon25D gives {wkbPolygon} with has_z true, without
  // reading any feature. Only a declared unknown type falls through to the scan.
  if (wkbFlatten(declared) != wkbUnknown) {
    types.insert(wkbFlatten(declared));
    if (has_z != nullptr) *has_z = wkbHasZ(declared);
    if (has_m != nullptr) *has_m = wkbHasM(declared);
    return types;
  }
  bool z = false;
  bool m = false;
  // Reading is reset before and after the scan, so the caller's next read starts at the first
  // feature. Features without geometry are skipped, so a layer of only such features gives an
  // empty set with both flags false.
  layer.ResetReading();
  for (auto& feature : layer) {
    const OGRGeometry* geometry = feature->GetGeometryRef();
    if (geometry == nullptr) continue;
    types.insert(wkbFlatten(geometry->getGeometryType()));
    z = z || geometry->Is3D();
    m = m || geometry->IsMeasured();
  }
  layer.ResetReading();
  if (has_z != nullptr) *has_z = z;
  if (has_m != nullptr) *has_m = m;
  return types;
}

std::string geometry_type_name(OGRwkbGeometryType type) {
  switch (wkbFlatten(type)) {
    case wkbPoint: return "Point";
    case wkbLineString: return "LineString";
    case wkbPolygon: return "Polygon";
    case wkbMultiPoint: return "MultiPoint";
    case wkbMultiLineString: return "MultiLineString";
    case wkbMultiPolygon: return "MultiPolygon";
    case wkbGeometryCollection: return "GeometryCollection";
    // Types not listed, such as wkbCircularString, take GDAL's own name for the flat type.
    default: return OGRGeometryTypeToName(wkbFlatten(type));
  }
}

OGRSpatialReference wgs84_lon_lat() {
  OGRSpatialReference srs;
  srs.SetWellKnownGeogCS("WGS84");
  // Traditional GIS order keeps x as longitude and y as latitude; EPSG:4326's authority order puts
  // latitude first.
  srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return srs;
}

nlohmann::json crs_description(const OGRSpatialReference* srs) {
  if (srs == nullptr || srs->IsEmpty()) return nullptr;
  // A copy is taken because AutoIdentifyEPSG modifies the object, and srs is const.
  OGRSpatialReference copy(*srs);
  nlohmann::json out;
  const char* name = copy.GetName();
  out["name"] = name != nullptr ? name : "";
  out["epsg"] = nullptr;
  // "epsg" is filled only when the authority is EPSG, so for example "4326" becomes 4326. Any
  // other authority leaves it null. An existing authority is still read when identification fails.
  if (copy.AutoIdentifyEPSG() == OGRERR_NONE || copy.GetAuthorityName(nullptr) != nullptr) {
    const char* authority = copy.GetAuthorityName(nullptr);
    const char* code = copy.GetAuthorityCode(nullptr);
    if (authority != nullptr && code != nullptr && std::string(authority) == "EPSG") out["epsg"] = std::atoi(code);
  }
  return out;
}

}  // namespace yelt::engine::vector
