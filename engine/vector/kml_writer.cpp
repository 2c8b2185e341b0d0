/*
 * Writes KML or KMZ output from OGR layers, building the text in one buffer that is written out
 * whenever it passes 1 MiB, and at the end. A caller creates the writer and may add shared styles:
 * write_styles takes OGR style strings, write_style_elements takes text a KmlScan copied. It then
 * calls begin_layer, write for each feature and end_layer for every layer. Finally it calls
 * finish, which closes the document and, for a KMZ, copies the packed files in after doc.kml.
 * Whatever the output cannot hold is counted in losses_ by subject and problem, and warnings()
 * turns those counts into lines. Write failures are only remembered until finish throws.
 */
#include "kml_writer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <string_view>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <ogr_featurestyle.h>
#include <ogrsf_frmts.h>

#include "common/errno_text.h"
#include "engine_error.h"
#include "file_reads.h"
#include "number_text.h"
#include "xml_text.h"
#include "zip_times.h"

namespace yelt::engine::vector {

namespace {

// The number of buffered bytes at which flush_if_large writes the buffer out. Each placemark is
// appended whole first, so one write may be somewhat larger than this.
constexpr size_t kFlushAt = 1 << 20;

// The problem text shared by every name, value and style id that append_xml_text reports as
// altered, so these losses group under one wording per subject.
constexpr const char* kUnholdable =
    "characters XML cannot hold (control characters, bytes that are not UTF-8) were written as U+FFFD";

std::string escaped(const std::string& text) {
  std::string out;
  append_xml_text(out, text);
  return out;
}

// KML's times: a year, a month, a date, or a date and time of day with or without its zone.
bool is_kml_time(const std::string& text) {
  // Texts that match include "2007", "2007-01", "2007-01-14" and "2007-01-14T21:05:02.5+01:00". A
  // time of day needs its seconds, and second 60 is allowed.
  static const std::regex time(
      "-?[0-9]{4}(-(0[1-9]|1[0-2])(-(0[1-9]|[12][0-9]|3[01])"
      "(T([01][0-9]|2[0-3]):[0-5][0-9]:([0-5][0-9]|60)(\\.[0-9]+)?(Z|[+-]([01][0-9]|2[0-3]):[0-5][0-9])?)?)?)?");
  return std::regex_match(text, time);
}

// The altitude modes of KML; the last two are Google's extension of it.
bool is_altitude_mode(const std::string& text, bool* extension) {
  *extension = text == "clampToSeaFloor" || text == "relativeToSeaFloor";
  return *extension || text == "clampToGround" || text == "relativeToGround" || text == "absolute";
}

// Appends the coordinates of `curve` as KML writes them (x,y or x,y,z, each number in its shortest exact text);
// false when one is not a finite number, which KML cannot hold.
bool append_coordinates(std::string& out, const OGRSimpleCurve& curve) {
  // Without Z each point is written as x,y, and z stays 0, so the finite check judges only x and
  // y.
  const bool with_z = curve.Is3D();
  out += "<coordinates>";
  for (int i = 0; i < curve.getNumPoints(); ++i) {
    const double x = curve.getX(i), y = curve.getY(i), z = with_z ? curve.getZ(i) : 0;
    // One NaN or infinite value abandons the whole geometry; geometry_text then discards the
    // partly written text.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return false;
    if (i > 0) out += ' ';
    out += shortest_text(x) + ',' + shortest_text(y);
    if (with_z) out += ',' + shortest_text(z);
  }
  out += "</coordinates>";
  return true;
}

// Appends `geometry` as KML, `point_lead` after each <Point> and `lead` after each <LineString> and <Polygon>
// (the members that say how each stands on the ground come first in them), counted in `leads`. Empty parts of a
// collection are left out: they have nothing to show. False when KML cannot hold the geometry.
bool append_geometry(std::string& out, const OGRGeometry& geometry, const std::string& point_lead,
                     const std::string& lead, GeometryLeads* leads) {
  // Flattening removes the Z and M flags, so 3D types take the same cases, and Is3D decides
  // whether z is written.
  switch (wkbFlatten(geometry.getGeometryType())) {
    case wkbPoint: {
      const auto& point = *geometry.toPoint();
      const double x = point.getX(), y = point.getY(), z = point.getZ();
      if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return false;
      out += "<Point>" + point_lead + "<coordinates>" + shortest_text(x) + ',' + shortest_text(y);
      if (point.Is3D()) out += ',' + shortest_text(z);
      out += "</coordinates></Point>";
      // leads->points counts where point_lead went and leads->others where lead went, so write()
      // can tell whether its altitude mode, extrude or tessellate found a home.
      ++leads->points;
      return true;
    }
    case wkbLineString: {
      const auto& line = *geometry.toLineString();
      out += "<LineString>" + lead;
      ++leads->others;
      if (!append_coordinates(out, line)) return false;
      out += "</LineString>";
      return true;
    }
    case wkbPolygon: {
      const auto& polygon = *geometry.toPolygon();
      out += "<Polygon>" + lead;
      ++leads->others;
      // The first non-empty ring becomes the outer boundary, even when the empty ring that was
      // skipped was the polygon's exterior.
      bool outer = true;
      for (const OGRLinearRing* ring : polygon) {
        if (ring->IsEmpty()) continue;
        const char* boundary = outer ? "outerBoundaryIs" : "innerBoundaryIs";
        out += std::string("<") + boundary + "><LinearRing>";
        if (!append_coordinates(out, *ring)) return false;
        out += std::string("</LinearRing></") + boundary + ">";
        outer = false;
      }
      out += "</Polygon>";
      return true;
    }
    case wkbMultiPoint:
    case wkbMultiLineString:
    case wkbMultiPolygon:
    // Multi types and collections all become a MultiGeometry. A nested collection gives a nested
    // MultiGeometry, and an empty member adds nothing, not even to the leads.
    case wkbGeometryCollection: {
      out += "<MultiGeometry>";
      for (const OGRGeometry* part : *geometry.toGeometryCollection()) {
        if (part->IsEmpty()) continue;
        if (!append_geometry(out, *part, point_lead, lead, leads)) return false;
      }
      out += "</MultiGeometry>";
      return true;
    }
    default: return false;
  }
}

// KML colours are aabbggrr; OGR styles write #rrggbb[aa].
std::string kml_color(OGRStyleTool& tool, const char* ogr_color) {
  // For example, "#ff000080" gives r=255, g=0, b=0, a=128, and so the text "800000ff". A missing
  // or unparsable colour gives an empty text, which callers skip.
  int r = 0, g = 0, b = 0, a = 255;
  if (ogr_color == nullptr || !tool.GetRGBFromString(ogr_color, r, g, b, a)) return {};
  char out[9];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x", a & 0xff, b & 0xff, g & 0xff, r & 0xff);
  return out;
}

// The KML elements of an OGR style string: line, area, icon and label.
std::string style_elements(const char* style) {
  OGRStyleMgr manager;
  // An empty result means there is nothing to write: write() then adds no inline Style, and
  // write_styles writes an empty one.
  if (style == nullptr || !manager.InitStyleString(style)) return {};
  std::string out;
  for (int i = 0; i < manager.GetPartCount(); ++i) {
    std::unique_ptr<OGRStyleTool> tool(manager.GetPart(i));
    if (!tool) continue;
    GBool unset = FALSE;
    switch (tool->GetType()) {
      case OGRSTCPen: {
        auto& pen = static_cast<OGRStylePen&>(*tool);
        // Setting the unit before calling Width makes OGR give the width converted to pixels.
        pen.SetUnit(OGRSTUPixel);  // KML's line width is in pixels
        out += "<LineStyle>";
        // Each getter sets unset; a colour is written only when it is given and can be parsed.
        if (const auto c = kml_color(pen, pen.Color(unset)); !unset && !c.empty()) out += "<color>" + c + "</color>";
        if (const double w = pen.Width(unset); !unset) out += "<width>" + shortest_text(w) + "</width>";
        out += "</LineStyle>";
        break;
      }
      case OGRSTCBrush: {
        auto& brush = static_cast<OGRStyleBrush&>(*tool);
        out += "<PolyStyle>";
        if (const auto c = kml_color(brush, brush.ForeColor(unset)); !unset && !c.empty()) {
          out += "<color>" + c + "</color>";
        }
        out += "</PolyStyle>";
        break;
      }
      case OGRSTCSymbol: {
        // The readers give an icon's scale and a label's (as a percentage) without a unit: they are factors,
        // not sizes to convert.
        auto& symbol = static_cast<OGRStyleSymbol&>(*tool);
        out += "<IconStyle>";
        if (const auto c = kml_color(symbol, symbol.Color(unset)); !unset && !c.empty()) out += "<color>" + c + "</color>";
        if (const double s = symbol.Size(unset); !unset) out += "<scale>" + shortest_text(s) + "</scale>";
        if (const double a = symbol.Angle(unset); !unset) out += "<heading>" + shortest_text(a) + "</heading>";
        if (const char* id = symbol.Id(unset); !unset && id != nullptr && *id != '\0') {
          out += "<Icon><href>" + escaped(id) + "</href></Icon>";
        }
        out += "</IconStyle>";
        break;
      }
      case OGRSTCLabel: {
        auto& label = static_cast<OGRStyleLabel&>(*tool);
        out += "<LabelStyle>";
        if (const auto c = kml_color(label, label.ForeColor(unset)); !unset && !c.empty()) {
          out += "<color>" + c + "</color>";
        }
        // The label's stretch is a percentage, so 150 becomes a scale of 1.5.
        if (const double w = label.Stretch(unset); !unset) out += "<scale>" + shortest_text(w / 100) + "</scale>";
        out += "</LabelStyle>";
        break;
      }
      default: break;
    }
  }
  return out;
}

const char* schema_type(const OGRFieldDefn& field) {
  switch (field.GetType()) {
    // Only these subtypes get their own KML types; every other field type, 64-bit integers and
    // dates among them, is declared string.
    case OFTInteger: return field.GetSubType() == OFSTBoolean ? "bool" : "int";
    case OFTReal: return field.GetSubType() == OFSTFloat32 ? "float" : "double";
    default: return "string";
  }
}

}  // namespace

// Builds the text from OGR's broken-down date and time rather than the field's own text, so dates,
// times and date-times all take KML's form. An unset, null or unreadable field gives an empty
// text.
std::string kml_time_text(const OGRFeature& feature, int field) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, tz = 0;
  float second = 0;
  if (!feature.IsFieldSetAndNotNull(field) ||
      !feature.GetFieldAsDateTime(field, &year, &month, &day, &hour, &minute, &second, &tz)) {
    return {};
  }
  const OGRFieldType type = feature.GetFieldDefnRef(field)->GetType();
  char out[96];
  if (type == OFTDate) {
    std::snprintf(out, sizeof out, "%04d-%02d-%02d", year, month, day);
    return out;
  }
  const int whole = static_cast<int>(second);
  // Milliseconds are rounded, so second 5.25 gives "05.250". A fraction that rounds to 0 or to
  // 1000 leaves only the whole seconds, "05".
  const int millis = static_cast<int>((second - static_cast<float>(whole)) * 1000 + 0.5f);
  char seconds[32];
  if (millis > 0 && millis < 1000) {
    std::snprintf(seconds, sizeof seconds, "%02d.%03d", whole, millis);
  } else {
    std::snprintf(seconds, sizeof seconds, "%02d", whole);
  }
  // 100 is UTC, each step of one a quarter of an hour; below that the zone is unknown or local.
  std::string zone;
  if (tz == 100) {
    zone = "Z";
  } else if (tz > 1) {
    // For example, tz 104 gives +60 minutes, "+01:00", and tz 98 gives -30, "-00:30". A tz of 0 or
    // 1 adds no zone.
    const int offset = (tz - 100) * 15;
    char text[32];
    std::snprintf(text, sizeof text, "%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
    zone = text;
  }
  if (type == OFTTime) {
    std::snprintf(out, sizeof out, "%02d:%02d:%s", hour, minute, seconds);
  } else {
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%s", year, month, day, hour, minute, seconds);
  }
  return out + zone;
}

// For a KMZ the document is written as doc.kml inside the archive. A failure to open either one
// throws at once with errno's text; later failures only surface in finish.
KmlWriter::KmlWriter(const std::filesystem::path& file, bool zipped) : path_(file), zipped_(zipped) {
  // The braces keep a folder named like an archive (maps.kmz/) on the way to it from being taken for one. The
  // archive is held open so that files can follow the document into it.
  const std::string archive = "/vsizip/{" + file.string() + "}";
  if (zipped) archive_ = VSIFOpenL(archive.c_str(), "wb");
  file_ = zipped ? (archive_ != nullptr ? VSIFOpenL((archive + "/doc.kml").c_str(), "wb") : nullptr)
                 : VSIFOpenL(file.c_str(), "wb");
  if (file_ == nullptr) {
    throw EngineError(std::string("cannot create the ") + (zipped ? "KMZ" : "KML") + " output: " + errno_text(errno));
  }
  // The root Document stays open across layers: each layer nests its own Document inside it, and
  // finish closes the root.
  buffer_ =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<kml xmlns=\"http://www.opengis.net/kml/2.2\" xmlns:gx=\"http://www.google.com/kml/ext/2.2\">\n"
      "<Document id=\"root_doc\">\n";
}

// Closes whatever finish did not close; nothing is reported from here.
KmlWriter::~KmlWriter() {
  if (file_ != nullptr) VSIFCloseL(file_);
  if (archive_ != nullptr) VSIFCloseL(archive_);
}

// Each style given as an OGR style string is converted by style_elements. Its id is recorded in
// style_ids_, so write() knows an @name reference has a definition, and in ids_, so no layer id
// takes it.
void KmlWriter::write_styles(const std::vector<std::pair<std::string, std::string>>& styles) {
  for (const auto& [id, style] : styles) {
    buffer_ += "<Style id=\"" + escaped(id) + "\">" + style_elements(style.c_str()) + "</Style>\n";
    style_ids_.insert(id);
    ids_.insert(id);
  }
}

// The styles are already KML text as the input held them. The ids used inside them are reserved
// along with each style's own id.
void KmlWriter::write_style_elements(const std::vector<std::pair<std::string, std::string>>& styles,
                                     const std::set<std::string>& member_ids) {
  ids_.insert(member_ids.begin(), member_ids.end());
  for (const auto& [id, element] : styles) {
    buffer_ += element + "\n";
    style_ids_.insert(id);
    ids_.insert(id);
  }
}

void KmlWriter::begin_layer(const std::string& name, const OGRFeatureDefn& definition) {
  // layer_shown_ is the name used in messages, and layer_ is the escaped text written to the
  // output. Unholdable characters in the name are counted once per layer.
  layer_shown_ = xml_safe_text(name);
  layer_.clear();
  if (append_xml_text(layer_, name)) count_loss("the name of layer " + layer_shown_, kUnholdable, "name");
  // Ids are names: no spaces, no "#", none twice in the document (the root's, a shared style's, another layer's).
  layer_id_ = xml_id(name);
  // A taken id gets a numbered suffix: a second layer of the same name gets xml_id(name) + "_2",
  // and a third gets "_3".
  for (int n = 2; !ids_.insert(layer_id_).second; ++n) layer_id_ = xml_id(name) + "_" + std::to_string(n);
  // Placemark ids restart at 1 for each layer; they stay distinct because each one carries
  // layer_id_.
  next_id_ = 1;
  // Roles are kept by column position and write() walks them in the feature's field order, so
  // begin_layer has to precede each layer's features.
  roles_.assign(static_cast<size_t>(definition.GetFieldCount()), Role::kData);
  field_names_.clear();
  std::string schema;
  for (int i = 0; i < definition.GetFieldCount(); ++i) {
    const OGRFieldDefn& field = *definition.GetFieldDefn(i);
    const char* field_name = field.GetNameRef();
    field_names_.push_back(xml_safe_text(field_name));
    Role role = Role::kData;
    const OGRFieldType type = field.GetType();
    const bool may_be_time = type == OFTString || type == OFTDate || type == OFTDateTime || type == OFTTime;
    // The names the KML readers give these members, as they give them.
    if (EQUAL(field_name, "name")) {
      // EQUAL ignores case, so a column named "NAME" also becomes the placemark's name.
      role = Role::kName;
    } else if (EQUAL(field_name, "description")) {
      role = Role::kDescription;
    } else if (EQUAL(field_name, "timestamp") && may_be_time) {
      // A number is no KML time: such a column (a measure along a line, an epoch) is data.
      role = Role::kTimeStamp;
    } else if (EQUAL(field_name, "begin") && may_be_time) {
      role = Role::kBegin;
    } else if (EQUAL(field_name, "end") && may_be_time) {
      role = Role::kEnd;
    } else if (EQUAL(field_name, "visibility")) {
      role = Role::kVisibility;
    } else if (EQUAL(field_name, "altitudeMode")) {
      role = Role::kAltitudeMode;
    } else if (EQUAL(field_name, "extrude")) {
      role = Role::kExtrude;
    } else if (EQUAL(field_name, "tessellate")) {
      role = Role::kTessellate;
    }
    roles_[static_cast<size_t>(i)] = role;
    // Only data columns enter the schema. Role columns are written as KML members, or as untyped
    // Data when a value does not fit the member.
    if (role == Role::kData) {
      schema += "<SimpleField name=\"";
      if (append_xml_text(schema, field_name)) {
        count_loss("the name of " + field_subject(static_cast<size_t>(i)), kUnholdable, "name");
      }
      schema += "\" type=\"" + std::string(schema_type(field)) + "\"/>\n";
    }
  }
  buffer_ += "<Document id=\"" + layer_id_ + "\">\n<name>" + layer_ + "</name>\n";
  if (!schema.empty()) {
    // The schema id is layer_id_ followed by ".schema", which each placemark's SchemaData names in
    // its schemaUrl.
    buffer_ += "<Schema name=\"" + layer_ + "\" id=\"" + layer_id_ + ".schema\">\n" + schema + "</Schema>\n";
  }
}

std::string KmlWriter::field_subject(size_t field) const {
  return "field " + field_names_[field] + " of layer " + layer_shown_;
}

// There is one entry per subject and problem. The noun says what is counted, and warnings() adds
// an s when the count is not 1.
void KmlWriter::count_loss(const std::string& subject, const std::string& problem, const char* noun) {
  auto& [count, counted] = losses_[{subject, problem}];
  ++count;
  counted = noun;
}

void KmlWriter::append_value(std::string& out, const char* text, size_t field) {
  if (append_xml_text(out, text)) count_loss(field_subject(field), kUnholdable, "value");
}

// Date, date-time and time columns go through kml_time_text, and strings are used as written; the
// result must still match is_kml_time. For example, a time column gives "21:05:02", which has no
// date, so its value is kept as data and the member is left out.
std::string KmlWriter::time_value(const OGRFeature& feature, size_t field, std::vector<size_t>& kept_as_data) {
  const int index = static_cast<int>(field);
  if (!feature.IsFieldSetAndNotNull(index)) return {};
  const OGRFieldType type = feature.GetFieldDefnRef(index)->GetType();
  std::string text = type == OFTDate || type == OFTDateTime || type == OFTTime ? kml_time_text(feature, index)
                                                                                 : feature.GetFieldAsString(index);
  if (is_kml_time(text)) return text;
  // An ordinary column that happens to bear the name (a measure, an epoch, a note) is data.
  count_loss(field_subject(field), "values that are not KML times (2007-01-14T21:05:02Z) were kept as extended data",
             "value");
  kept_as_data.push_back(field);
  return {};
}

// Takes 0, 1, true and false and gives 0 or 1. An unset value or "-1" gives an empty text with no
// loss counted. Any other value is kept as data when kept_as_data is given, and dropped otherwise;
// either way the loss is counted.
std::string KmlWriter::flag_value(const OGRFeature& feature, size_t field, std::vector<size_t>* kept_as_data) {
  const int index = static_cast<int>(field);
  if (!feature.IsFieldSetAndNotNull(index)) return {};
  std::string text = feature.GetFieldAsString(index);
  if (text == "0" || text == "1") return text;
  // KML's booleans are XML Schema's, which also spell them so.
  if (text == "true") return "1";
  if (text == "false") return "0";
  if (text == "-1") return {};
  if (kept_as_data != nullptr) {
    count_loss(field_subject(field), "values other than 0 and 1 were kept as extended data", "value");
    kept_as_data->push_back(field);
  } else {
    count_loss(field_subject(field), "values other than 0 and 1 were left out", "value");
  }
  return {};
}

std::string KmlWriter::geometry_text(const OGRGeometry& geometry, const std::string& point_lead,
                                     const std::string& lead, GeometryLeads* leads) {
  // KML holds neither measures nor curves: a measured geometry is written without its measures, a curve as
  // the straight segments GDAL's own writers make of it.
  std::unique_ptr<OGRGeometry> adapted;
  const OGRGeometry* written = &geometry;
  if (geometry.IsMeasured()) {
    adapted.reset(geometry.clone());
    adapted->setMeasured(FALSE);
    written = adapted.get();
    // This is counted once per measured feature, so the warning tells how many features lost their
    // measures.
    count_loss("layer " + layer_shown_, "the measures (M) of geometries were left out, as KML holds none", "feature");
  }
  if (written->hasCurveGeometry()) {
    adapted.reset(written->getLinearGeometry());
    written = adapted.get();
  }
  std::string out;
  GeometryLeads counted;
  // A failed append leaves *leads as it was, so the caller's zero counts show the place has no
  // geometry.
  if (!append_geometry(out, *written, point_lead, lead, &counted)) out.clear();
  if (!out.empty()) *leads = counted;
  if (out.empty()) {
    // The type named is the input geometry's, as it was before measures were dropped or curves
    // were linearised.
    count_loss("layer " + layer_shown_,
               "geometries KML cannot hold (" + std::string(OGRGeometryTypeToName(geometry.getGeometryType())) +
                   ") were left out of their placemarks",
               "feature");
  }
  return out;
}

// Writes one Placemark in KML's member order: name, visibility, description, TimeStamp, TimeSpan,
// style, ExtendedData and then the geometry. A first pass over the roles writes the names and
// collects the members that belong further on or inside the geometry.
void KmlWriter::write(const OGRFeature& feature) {
  std::string& out = buffer_;
  out += "<Placemark id=\"" + layer_id_ + "." + std::to_string(next_id_++) + "\">";
  std::string number;  // a real value's text, while it is written
  // Unset or null fields give null, so callers write nothing. For a real, the pointer lives in
  // number and stays valid only until the next real is read.
  const auto text_of = [&](size_t i) -> const char* {
    const int field = static_cast<int>(i);
    if (!feature.IsFieldSetAndNotNull(field)) return nullptr;
    // OGR's text of a real keeps 15 significant digits.
    if (const OGRFieldDefn& definition = *feature.GetFieldDefnRef(field); definition.GetType() == OFTReal) {
      const double value = feature.GetFieldAsDouble(field);
      number = definition.GetSubType() == OFSTFloat32 ? shortest_text(static_cast<float>(value)) : shortest_text(value);
      return number.c_str();
    }
    return feature.GetFieldAsString(field);
  };
  std::string when;
  std::string begin;
  std::string end;
  std::string altitude_mode;
  std::string extrude;
  std::string tessellate;
  // These remember which column gave each member, so that a loss message can name it.
  size_t altitude_mode_field = 0;
  bool altitude_mode_default = false;
  size_t extrude_field = 0;
  size_t tessellate_field = 0;
  std::vector<size_t> kept_as_data;  // fields named for a KML member whose value is none of its values
  std::string visibility;
  for (size_t i = 0; i < roles_.size(); ++i) {
    switch (roles_[i]) {
      case Role::kName:
        if (const char* text = text_of(i)) {
          out += "<name>";
          append_value(out, text, i);
          out += "</name>";
        }
        break;
      case Role::kVisibility: visibility = flag_value(feature, i, &kept_as_data); break;
      case Role::kTimeStamp: when = time_value(feature, i, kept_as_data); break;
      case Role::kBegin: begin = time_value(feature, i, kept_as_data); break;
      case Role::kEnd: end = time_value(feature, i, kept_as_data); break;
      case Role::kExtrude:
        // extrude and tessellate have no fallback to data, so a value outside the flags is
        // dropped.
        extrude = flag_value(feature, i, nullptr);
        extrude_field = i;
        break;
      case Role::kTessellate:
        tessellate = flag_value(feature, i, nullptr);
        tessellate_field = i;
        break;
      case Role::kAltitudeMode:
        altitude_mode_field = i;
        // A value outside KML's modes is dropped, not kept as data. The sea-floor modes are
        // written as gx:altitudeMode.
        if (const char* text = text_of(i)) {
          bool extension = false;
          if (is_altitude_mode(text, &extension)) {
            const std::string element = extension ? "gx:altitudeMode" : "altitudeMode";
            altitude_mode = "<" + element + ">" + text + "</" + element + ">";
            // clampToGround is KML's default, so losing it for want of a geometry costs nothing.
            altitude_mode_default = std::string_view(text) == "clampToGround";
          } else {
            count_loss(field_subject(i), "values that are not KML altitude modes were left out", "value");
          }
        }
        break;
      default: break;
    }
  }
  // After the name, whichever column came first.
  if (!visibility.empty()) out += "<visibility>" + visibility + "</visibility>";
  for (size_t i = 0; i < roles_.size(); ++i) {
    if (roles_[i] != Role::kDescription) continue;
    if (const char* text = text_of(i)) {
      out += "<description>";
      append_value(out, text, i);
      out += "</description>";
    }
  }
  if (!when.empty()) out += "<TimeStamp><when>" + when + "</when></TimeStamp>";
  if (!begin.empty() || !end.empty()) {
    out += "<TimeSpan>";
    if (!begin.empty()) out += "<begin>" + begin + "</begin>";
    if (!end.empty()) out += "<end>" + end + "</end>";
    out += "</TimeSpan>";
  }
  if (const char* style = feature.GetStyleString(); style != nullptr && *style != '\0') {
    // A style string beginning with @ names a shared style. It becomes a styleUrl whether or not
    // that id was written, and a missing definition is counted.
    if (style[0] == '@') {
      // The readers give a style kept in a folder, or in another file, by its name alone.
      if (style_ids_.count(style + 1) == 0) {
        count_loss("the styles of layer " + layer_shown_,
                   "places refer to shared styles the input gave no definition of; they take KML's default look",
                   "feature");
      }
      out += "<styleUrl>#";
      if (append_xml_text(out, style + 1)) count_loss("the styles of layer " + layer_shown_, kUnholdable, "feature");
      out += "</styleUrl>";
    } else if (const std::string elements = style_elements(style); !elements.empty()) {
      out += "<Style>" + elements + "</Style>";
    }
  }
  bool data = false;
  // Untyped data needs no schema, and comes before the typed.
  for (const size_t i : kept_as_data) {
    // data tracks whether ExtendedData is open, so the wrapper opens once and closes after both
    // kinds of data.
    out += data ? "<Data name=\"" : "<ExtendedData><Data name=\"";
    data = true;
    append_xml_text(out, feature.GetFieldDefnRef(static_cast<int>(i))->GetNameRef());  // said once, with the schema
    out += "\"><value>";
    append_value(out, text_of(i), i);
    out += "</value></Data>";
  }
  bool typed = false;
  for (size_t i = 0; i < roles_.size(); ++i) {
    if (roles_[i] != Role::kData) continue;
    const char* text = text_of(i);
    if (text == nullptr) continue;
    if (!typed) {
      out += data ? "<SchemaData schemaUrl=\"#" : "<ExtendedData><SchemaData schemaUrl=\"#";
      out += layer_id_ + ".schema\">";
      data = typed = true;
    }
    out += "<SimpleData name=\"";
    append_xml_text(out, feature.GetFieldDefnRef(static_cast<int>(i))->GetNameRef());  // said once, with the schema
    out += "\">";
    const OGRFieldType type = feature.GetFieldDefnRef(static_cast<int>(i))->GetType();
    // Date and time columns are written in KML's form rather than OGR's text, so 2007/01/14
    // becomes 2007-01-14.
    if (type == OFTDate || type == OFTDateTime || type == OFTTime) {
      out += kml_time_text(feature, static_cast<int>(i));
    } else {
      append_value(out, text, i);
    }
    out += "</SimpleData>";
  }
  if (typed) out += "</SchemaData>";
  if (data) out += "</ExtendedData>";
  GeometryLeads leads;
  if (const OGRGeometry* geometry = feature.GetGeometryRef(); geometry != nullptr && !geometry->IsEmpty()) {
    // In the order KML's schema gives them; a point has no tessellate.
    const std::string extrude_element = extrude.empty() ? "" : "<extrude>" + extrude + "</extrude>";
    const std::string tessellate_element = tessellate.empty() ? "" : "<tessellate>" + tessellate + "</tessellate>";
    // Points take extrude and altitude mode only. Lines and polygons take extrude, tessellate and
    // altitude mode, each group placed right after the geometry's opening tag.
    out += geometry_text(*geometry, extrude_element + altitude_mode,
                         extrude_element + tessellate_element + altitude_mode, &leads);
  }
  // KML sets these on a place's points, lines and polygons: without one to take it, a value other than KML's
  // default is lost (the readers give extrude 0 to every place).
  constexpr const char* kNowhere = "values of places with no geometry to take them were left out";
  // For example, a place with no geometry and altitudeMode absolute counts a loss, while one with
  // clampToGround does not.
  const bool placed = leads.points + leads.others > 0;
  if (!placed && !altitude_mode.empty() && !altitude_mode_default) {
    count_loss(field_subject(altitude_mode_field), kNowhere, "value");
  }
  if (!placed && extrude == "1") count_loss(field_subject(extrude_field), kNowhere, "value");
  // A place with only points drops tessellate 1 even though it does have a geometry.
  if (leads.others == 0 && tessellate == "1") {
    count_loss(field_subject(tessellate_field), "values of places with no line or polygon to take them were left out",
               "value");
  }
  out += "</Placemark>\n";
  // Flushing here, after each whole placemark, keeps the buffer near 1 MiB however many features a
  // layer has.
  flush_if_large();
}

std::vector<std::string> KmlWriter::warnings() const {
  std::vector<std::string> out;
  for (const auto& [what, counted] : losses_) {
    const auto& [count, noun] = counted;
    const std::string counted_text = std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
    // Each line reads as the subject, a colon, the problem and the count in parentheses, such as
    // "(3 features)".
    out.push_back(what.first + ": " + what.second + " (" + counted_text + ")");
  }
  return out;
}

// Closes the layer's own Document; the root stays open for the next layer.
void KmlWriter::end_layer() { buffer_ += "</Document>\n"; }

void KmlWriter::flush_if_large() {
  if (buffer_.size() >= kFlushAt) flush();
}

void KmlWriter::flush() {
  // A short write only sets failed_. The buffered text is dropped either way, and finish reports
  // the failure.
  if (!buffer_.empty() && VSIFWriteL(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) failed_ = true;
  buffer_.clear();
}

void KmlWriter::finish(const std::vector<PackedFile>& packed) {
  buffer_ += "</Document>\n</kml>\n";
  flush();
  // errno is cleared so that the message gives an error set by the closes or copies below, or EIO
  // when none set one.
  errno = 0;
  bool closed = VSIFCloseL(file_) == 0;
  file_ = nullptr;
  if (archive_ != nullptr) {
    // The archive handle kept open since the constructor lets more entries follow doc.kml.
    const std::string archive = "/vsizip/{" + path_.string() + "}/";
    for (const auto& [name, file] : packed) {
      VSILFILE* entry = VSIFOpenL((archive + name).c_str(), "wb");
      if (entry == nullptr) {
        failed_ = true;
        break;
      }
      std::string block(1 << 16, '\0');
      // Copies the packed file by offset in 64 KiB blocks. A failed read, a read of 0 bytes before
      // the recorded size, or a short write stops the copy and fails the output.
      for (uint64_t at = 0; at < file->size && !failed_;) {
        const auto got = read_at(file->fd.get(), block.data(), block.size(), at);
        if (!got || *got == 0 || VSIFWriteL(block.data(), 1, *got, entry) != *got) failed_ = true;
        at += got.value_or(0);
      }
      // Each entry is closed even after a failure, and a failed close also fails the output.
      closed = VSIFCloseL(entry) == 0 && closed;
    }
    closed = VSIFCloseL(archive_) == 0 && closed;
    archive_ = nullptr;
  }
  if (failed_ || !closed) throw EngineError("cannot write the KML output: " + errno_text(errno != 0 ? errno : EIO));
  // Entry times are set only after the archive is complete, using the current time.
  if (zipped_) stamp_zip_entries(path_, std::time(nullptr));
}

}  // namespace yelt::engine::vector
