#include "kml_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <ogr_api.h>
#include <ogr_featurestyle.h>
#include <ogrsf_frmts.h>

#include "common/errno_text.h"
#include "engine_error.h"

namespace yelt::engine::vector {

namespace {

constexpr size_t kFlushAt = 1 << 20;

void append_escaped(std::string& out, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += *p;
    }
  }
}

std::string escaped(const std::string& text) {
  std::string out;
  append_escaped(out, text.c_str());
  return out;
}

// KML colours are aabbggrr; OGR styles write #rrggbb[aa].
std::string kml_color(OGRStyleTool& tool, const char* ogr_color) {
  int r = 0, g = 0, b = 0, a = 255;
  if (ogr_color == nullptr || !tool.GetRGBFromString(ogr_color, r, g, b, a)) return {};
  char out[9];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x", a & 0xff, b & 0xff, g & 0xff, r & 0xff);
  return out;
}

std::string number_text(double v) {
  char out[32];
  std::snprintf(out, sizeof out, "%.15g", v);
  return out;
}

// The KML elements of an OGR style string: line, area, icon and label.
std::string style_elements(const char* style) {
  OGRStyleMgr manager;
  if (style == nullptr || !manager.InitStyleString(style)) return {};
  std::string out;
  for (int i = 0; i < manager.GetPartCount(); ++i) {
    std::unique_ptr<OGRStyleTool> tool(manager.GetPart(i));
    if (!tool) continue;
    tool->SetUnit(OGRSTUPixel);
    GBool unset = FALSE;
    switch (tool->GetType()) {
      case OGRSTCPen: {
        auto& pen = static_cast<OGRStylePen&>(*tool);
        out += "<LineStyle>";
        if (const auto c = kml_color(pen, pen.Color(unset)); !unset && !c.empty()) out += "<color>" + c + "</color>";
        if (const double w = pen.Width(unset); !unset) out += "<width>" + number_text(w) + "</width>";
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
        auto& symbol = static_cast<OGRStyleSymbol&>(*tool);
        out += "<IconStyle>";
        if (const auto c = kml_color(symbol, symbol.Color(unset)); !unset && !c.empty()) out += "<color>" + c + "</color>";
        if (const double s = symbol.Size(unset); !unset) out += "<scale>" + number_text(s) + "</scale>";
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
    case OFTInteger: return field.GetSubType() == OFSTBoolean ? "bool" : "int";
    case OFTReal: return field.GetSubType() == OFSTFloat32 ? "float" : "double";
    default: return "string";
  }
}

}  // namespace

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

KmlWriter::KmlWriter(const std::filesystem::path& file, bool zipped) {
  const std::string name = zipped ? "/vsizip/" + file.string() + "/doc.kml" : file.string();
  file_ = VSIFOpenL(name.c_str(), "wb");
  if (file_ == nullptr) {
    throw EngineError(std::string("cannot create the ") + (zipped ? "KMZ" : "KML") + " output: " + errno_text(errno));
  }
  buffer_ =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
      "<Document id=\"root_doc\">\n";
}

KmlWriter::~KmlWriter() {
  if (file_ != nullptr) VSIFCloseL(file_);
}

void KmlWriter::write_styles(const std::vector<std::pair<std::string, std::string>>& styles) {
  for (const auto& [id, style] : styles) {
    buffer_ += "<Style id=\"" + escaped(id) + "\">" + style_elements(style.c_str()) + "</Style>\n";
  }
}

void KmlWriter::begin_layer(const std::string& name, const OGRFeatureDefn& definition) {
  layer_ = name;
  next_id_ = 1;
  roles_.assign(static_cast<size_t>(definition.GetFieldCount()), Role::kData);
  std::string schema;
  for (int i = 0; i < definition.GetFieldCount(); ++i) {
    const OGRFieldDefn& field = *definition.GetFieldDefn(i);
    const char* field_name = field.GetNameRef();
    Role role = Role::kData;
    // The names the KML readers give these members, as they give them.
    if (EQUAL(field_name, "name")) {
      role = Role::kName;
    } else if (EQUAL(field_name, "description")) {
      role = Role::kDescription;
    } else if (EQUAL(field_name, "timestamp")) {
      role = Role::kTimeStamp;
    } else if (EQUAL(field_name, "begin")) {
      role = Role::kBegin;
    } else if (EQUAL(field_name, "end")) {
      role = Role::kEnd;
    } else if (EQUAL(field_name, "visibility")) {
      role = Role::kVisibility;
    } else if (EQUAL(field_name, "tessellate") || EQUAL(field_name, "extrude") || EQUAL(field_name, "altitudeMode")) {
      role = Role::kSkipped;  // how the readers describe a geometry, not data of the place
    }
    roles_[static_cast<size_t>(i)] = role;
    if (role == Role::kData) {
      schema += "<SimpleField name=\"" + escaped(field_name) + "\" type=\"" + schema_type(field) + "\"/>\n";
    }
  }
  buffer_ += "<Document id=\"" + escaped(name) + "\">\n<name>" + escaped(name) + "</name>\n";
  if (!schema.empty()) buffer_ += "<Schema name=\"" + escaped(name) + "\" id=\"" + escaped(name) + ".schema\">\n" + schema + "</Schema>\n";
}

void KmlWriter::write(const OGRFeature& feature) {
  std::string& out = buffer_;
  out += "<Placemark id=\"";
  append_escaped(out, layer_.c_str());
  out += "." + std::to_string(next_id_++) + "\">";
  const auto text_of = [&](size_t i) -> const char* {
    const int field = static_cast<int>(i);
    return feature.IsFieldSetAndNotNull(field) ? feature.GetFieldAsString(field) : nullptr;
  };
  std::string when;
  std::string begin;
  std::string end;
  const auto time_of = [&](size_t i) {
    const int field = static_cast<int>(i);
    const OGRFieldType type = feature.GetFieldDefnRef(field)->GetType();
    if (type == OFTDate || type == OFTDateTime || type == OFTTime) return kml_time_text(feature, field);
    const char* text = text_of(i);
    return std::string(text != nullptr ? text : "");
  };
  for (size_t i = 0; i < roles_.size(); ++i) {
    switch (roles_[i]) {
      case Role::kName:
        if (const char* text = text_of(i)) {
          out += "<name>";
          append_escaped(out, text);
          out += "</name>";
        }
        break;
      case Role::kVisibility:
        if (const char* text = text_of(i); text != nullptr && (std::string(text) == "0" || std::string(text) == "1")) {
          out += "<visibility>" + std::string(text) + "</visibility>";
        }
        break;
      case Role::kTimeStamp: when = time_of(i); break;
      case Role::kBegin: begin = time_of(i); break;
      case Role::kEnd: end = time_of(i); break;
      default: break;
    }
  }
  for (size_t i = 0; i < roles_.size(); ++i) {
    if (roles_[i] != Role::kDescription) continue;
    if (const char* text = text_of(i)) {
      out += "<description>";
      append_escaped(out, text);
      out += "</description>";
    }
  }
  if (!when.empty()) out += "<TimeStamp><when>" + escaped(when) + "</when></TimeStamp>";
  if (!begin.empty() || !end.empty()) {
    out += "<TimeSpan>";
    if (!begin.empty()) out += "<begin>" + escaped(begin) + "</begin>";
    if (!end.empty()) out += "<end>" + escaped(end) + "</end>";
    out += "</TimeSpan>";
  }
  if (const char* style = feature.GetStyleString(); style != nullptr && *style != '\0') {
    if (style[0] == '@') {
      out += "<styleUrl>#";
      append_escaped(out, style + 1);
      out += "</styleUrl>";
    } else if (const std::string elements = style_elements(style); !elements.empty()) {
      out += "<Style>" + elements + "</Style>";
    }
  }
  bool data = false;
  for (size_t i = 0; i < roles_.size(); ++i) {
    if (roles_[i] != Role::kData) continue;
    const char* text = text_of(i);
    if (text == nullptr) continue;
    if (!data) {
      out += "<ExtendedData><SchemaData schemaUrl=\"#";
      append_escaped(out, layer_.c_str());
      out += ".schema\">";
      data = true;
    }
    out += "<SimpleData name=\"";
    append_escaped(out, feature.GetFieldDefnRef(static_cast<int>(i))->GetNameRef());
    out += "\">";
    const OGRFieldType type = feature.GetFieldDefnRef(static_cast<int>(i))->GetType();
    if (type == OFTDate || type == OFTDateTime || type == OFTTime) {
      out += kml_time_text(feature, static_cast<int>(i));
    } else {
      append_escaped(out, text);
    }
    out += "</SimpleData>";
  }
  if (data) out += "</SchemaData></ExtendedData>";
  if (const OGRGeometry* geometry = feature.GetGeometryRef(); geometry != nullptr && !geometry->IsEmpty()) {
    char* kml = OGR_G_ExportToKML(OGRGeometry::ToHandle(const_cast<OGRGeometry*>(geometry)), nullptr);
    if (kml != nullptr) out += kml;
    CPLFree(kml);
  }
  out += "</Placemark>\n";
  flush_if_large();
}

void KmlWriter::end_layer() { buffer_ += "</Document>\n"; }

void KmlWriter::flush_if_large() {
  if (buffer_.size() >= kFlushAt) flush();
}

void KmlWriter::flush() {
  if (!buffer_.empty() && VSIFWriteL(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) failed_ = true;
  buffer_.clear();
}

void KmlWriter::finish() {
  buffer_ += "</Document>\n</kml>\n";
  flush();
  errno = 0;
  const bool closed = VSIFCloseL(file_) == 0;
  file_ = nullptr;
  if (failed_ || !closed) throw EngineError("cannot write the KML output: " + errno_text(errno != 0 ? errno : EIO));
}

}  // namespace yelt::engine::vector
