// A read of a KML or KMZ input's documents ahead of GDAL's readers: for what the LIBKML reader cannot take without
// crashing, and for the styles as the input wrote them (the reader's style strings lose hot-spot units, a style
// map's highlight style, balloons and lists).
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace yelt::engine::vector {

struct KmlScan {
  // The shared styles and style maps (with an id, outside any place), as KML text to write as they came, by id.
  std::vector<std::pair<std::string, std::string>> styles;
  // The ids within them (of an IconStyle, a Pair), which the document's other ids must not take.
  std::set<std::string> member_ids;
  // What places' own styles held that the reader's style strings do not give, by element name, and how many
  // places held any of it.
  std::set<std::string> own_style_losses;
  size_t places_losing_style = 0;
  // Elements of shared styles from vocabularies other than KML's, left out.
  std::set<std::string> shared_style_losses;
  // Ids of shared styles given again later, left out as the reader leaves them out: the first is kept.
  std::set<std::string> repeated_style_ids;
  // The icons styles name (an IconStyle's Icon, a ListStyle's ItemIcon), by href as written.
  std::set<std::string> icon_hrefs;
  // The files of a KMZ other than its documents, by their path within it.
  std::vector<std::string> packed_files;
};

// Reads the documents of `gdal_name` (a .kml, or every .kml of a .kmz through /vsizip/). Throws EngineError,
// naming `shown`, for a document the KML reader would crash on. A document that is not well-formed XML answers
// what was read before the fault: the reader then says what is wrong with it.
KmlScan scan_kml(const std::string& gdal_name, bool zipped, const std::string& shown);

}  // namespace yelt::engine::vector
