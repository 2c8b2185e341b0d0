// The KML and KMZ writer: one pass, each placemark written as it comes, so the time
// grows with the feature count alone. It writes what the outputs have held:
// layers as documents, names, descriptions, times, visibility, styles, the
// other attributes as extended data under a schema per layer, and how each
// geometry stands on the ground (altitude mode, extrude, tessellate). What it
// cannot write as it came is left out or replaced, and said in its warnings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <cpl_vsi.h>
#include <ogr_feature.h>

#include "confined_files.h"

namespace yelt::engine::vector {

// A date, time or date-time value as KML writes times (2007-01-14T21:05:02Z);
// empty when the field is not set.
std::string kml_time_text(const OGRFeature& feature, int field);

// How many points, and lines and polygons, a geometry's KML text holds.
struct GeometryLeads {
  size_t points = 0;
  size_t others = 0;
};

class KmlWriter {
 public:
  // Throws EngineError when the file cannot be created. A KMZ holds the
  // document as its doc.kml.
  KmlWriter(const std::filesystem::path& file, bool zipped);
  ~KmlWriter();
  KmlWriter(const KmlWriter&) = delete;
  KmlWriter& operator=(const KmlWriter&) = delete;

  // Shared styles (id, OGR style string), written once at the top.
  void write_styles(const std::vector<std::pair<std::string, std::string>>& styles);
  // Shared styles (id, KML text of the <Style> or <StyleMap>) as a KML input wrote them, written once at the top;
  // `member_ids` are the ids within them.
  void write_style_elements(const std::vector<std::pair<std::string, std::string>>& styles,
                            const std::set<std::string>& member_ids);
  void begin_layer(const std::string& name, const OGRFeatureDefn& definition);
  void write(const OGRFeature& feature);
  void end_layer();
  // A file packed into a KMZ beside its document, under `name` (a path within the archive).
  struct PackedFile {
    std::string name;
    const ConfinedFile* file;
  };
  // Closes the document and, in a KMZ, packs `packed` after it; throws EngineError when anything failed to
  // reach the disk.
  void finish(const std::vector<PackedFile>& packed = {});
  // What was left out or replaced, one line per field or layer and kind of loss, with how often.
  std::vector<std::string> warnings() const;

 private:
  // Per field of the layer: what it is written as.
  enum class Role {
    kData, kName, kDescription, kTimeStamp, kBegin, kEnd, kVisibility, kAltitudeMode, kExtrude, kTessellate
  };

  void flush_if_large();
  void flush();
  // Appends a value of field `field` as XML text, counting what XML could not hold.
  void append_value(std::string& out, const char* text, size_t field);
  // The value of a time field as a KML time; empty when unset or not a time, the field then added to
  // `kept_as_data`.
  std::string time_value(const OGRFeature& feature, size_t field, std::vector<size_t>& kept_as_data);
  // The value of a boolean field as 0 or 1; empty when unset (-1, as the KML readers give it) or another value,
  // the field then added to `kept_as_data`, or left out when that is null.
  std::string flag_value(const OGRFeature& feature, size_t field, std::vector<size_t>* kept_as_data);
  // The geometry as KML, each point, line and polygon led by `point_lead` or `lead` and counted in `leads`; empty
  // when KML cannot hold it.
  std::string geometry_text(const OGRGeometry& geometry, const std::string& point_lead, const std::string& lead,
                            GeometryLeads* leads);
  // Counts one `noun` (value, name, feature) of `subject` that met `problem`.
  void count_loss(const std::string& subject, const std::string& problem, const char* noun);
  // "field F of layer L", for warnings.
  std::string field_subject(size_t field) const;

  std::filesystem::path path_;
  bool zipped_ = false;
  VSILFILE* archive_ = nullptr;  // of a KMZ
  VSILFILE* file_ = nullptr;
  std::string buffer_;
  std::string layer_;        // as written in XML
  std::string layer_id_;     // as the document's id of it
  std::set<std::string> ids_{"root_doc"};  // the ids the document holds
  std::string layer_shown_;  // as named in warnings
  uint64_t next_id_ = 1;
  std::vector<Role> roles_;
  std::vector<std::string> field_names_;  // as named in warnings
  std::set<std::string> style_ids_;       // the shared styles written
  // (subject, problem) -> (how often, what is counted)
  std::map<std::pair<std::string, std::string>, std::pair<uint64_t, const char*>> losses_;
  bool failed_ = false;
};

}  // namespace yelt::engine::vector
