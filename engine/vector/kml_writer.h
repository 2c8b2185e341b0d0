// The KML and KMZ writer: one pass, each placemark written as it comes, so the time
// grows with the feature count alone. It writes what the outputs have held:
// layers as documents, names, descriptions, times, visibility, styles, the
// other attributes as extended data under a schema per layer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <cpl_vsi.h>
#include <ogr_feature.h>

namespace yelt::engine::vector {

// A date, time or date-time value as KML writes times (2007-01-14T21:05:02Z);
// empty when the field is not set.
std::string kml_time_text(const OGRFeature& feature, int field);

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
  void begin_layer(const std::string& name, const OGRFeatureDefn& definition);
  void write(const OGRFeature& feature);
  void end_layer();
  // Closes the document; throws EngineError when anything failed to reach the disk.
  void finish();

 private:
  void flush_if_large();
  void flush();

  VSILFILE* file_ = nullptr;
  std::string buffer_;
  std::string layer_;
  uint64_t next_id_ = 1;
  // Per field of the layer: what it is written as.
  enum class Role { kData, kName, kDescription, kTimeStamp, kBegin, kEnd, kVisibility, kSkipped };
  std::vector<Role> roles_;
  bool failed_ = false;
};

}  // namespace yelt::engine::vector
