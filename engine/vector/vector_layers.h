// What a layer holds: its kinds of geometry and its coordinate system, as conversion and probe both need them.
#pragma once

#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

namespace yelt::engine::vector {

// Flat geometry types present in the layer (no Z/M flags), with whether any has Z and any has M. The declared
// type is used when it is specific; otherwise every feature is looked at. A layer without geometry answers an
// empty set.
std::set<OGRwkbGeometryType> layer_geometry_types(OGRLayer& layer, bool* has_z = nullptr, bool* has_m = nullptr);

std::string geometry_type_name(OGRwkbGeometryType type);

// WGS 84 with longitude first, as GeoJSON and KML write it.
OGRSpatialReference wgs84_lon_lat();

// {"name": ..., "epsg": code or null}; null when there is no coordinate system.
nlohmann::json crs_description(const OGRSpatialReference* srs);

}  // namespace yelt::engine::vector
