/*
 * Reads each KML document with expat before GDAL does, sending start, end and text events to a
 * Scanner that fills a KmlScan. The Scanner tracks the open elements and copies every shared style
 * or style map (one with an id, directly under a Document or Folder) back out as KML text. It also
 * notes which parts of places' own styles the reader's style strings drop, collects icon hrefs,
 * and stops the parse at the first Model inside a MultiGeometry. scan_kml chooses the documents:
 * one file, or each .kml of a KMZ, with the KMZ's other files listed as packed. It runs them all
 * through one Scanner and throws when a document holds such a model.
 */
#include "kml_scan.h"

#include <expat.h>

#include <memory>
#include <string_view>

#include <cpl_string.h>
#include <cpl_vsi.h>

#include "common/ascii_text.h"
#include "engine_error.h"
#include "xml_text.h"

namespace yelt::engine::vector {

namespace {

// In namespace mode expat joins a namespace and a local name with this byte, so a KML Placemark
// arrives as the namespace, this byte, then "Placemark". An element with no namespace arrives as
// its local name alone.
constexpr char kNamespaceEnd = '\x01';
constexpr std::string_view kGxNamespace = "http://www.google.com/kml/ext/2.2";

// Having no namespace counts as KML, as do the older namespaces, so every KML version's elements
// are recorded by their local name.
bool is_kml_namespace(std::string_view ns) {
  return ns.empty() || ns == "http://www.opengis.net/kml/2.2" || ns == "http://earth.google.com/kml/2.0" ||
         ns == "http://earth.google.com/kml/2.1" || ns == "http://earth.google.com/kml/2.2";
}

// Features that are not containers: a style inside one is that place's own.
bool is_place(std::string_view element) {
  return element == "Placemark" || element == "GroundOverlay" || element == "PhotoOverlay" ||
         element == "ScreenOverlay" || element == "NetworkLink" || element == "gx:Tour";
}

// What of a place's own style the reader gives in its style string, by path below the <Style>.
bool carried_by_style_string(std::string_view path) {
  // Paths are relative to the Style element: "IconStyle/Icon/href" is an href inside Icon inside
  // IconStyle. Any other path found below a place's own style is counted as lost.
  static const std::set<std::string_view> carried = {
      "IconStyle",  "IconStyle/color", "IconStyle/scale", "IconStyle/heading", "IconStyle/Icon", "IconStyle/Icon/href",
      "LabelStyle", "LabelStyle/color", "LabelStyle/scale", "LineStyle",       "LineStyle/color", "LineStyle/width",
      "PolyStyle",  "PolyStyle/color"};
  return carried.count(path) > 0;
}

// Members whose KML default the readers' style strings stand for: lost only when another value was given.
const char* default_of(std::string_view element) {
  // For these members, a value equal to the default costs nothing: fill 1, outline 1 or colorMode
  // normal, and also true for the first two.
  if (element == "fill" || element == "outline") return "1";
  if (element == "colorMode") return "normal";
  return nullptr;
}

// Holds all state between expat callbacks. One Scanner serves every document of an input, so ids
// and the KmlScan carry over between documents, while scan_document resets the per-document flags.
struct Scanner {
  XML_Parser parser = nullptr;
  KmlScan& out;
  std::set<std::string> ids;  // shared styles taken

  std::vector<std::string> open;  // the open elements, KML's by name, gx's as gx:name, others as ""
  int multi_geometries = 0;
  // The line of the first Model found inside a MultiGeometry; once it is nonzero, no later model
  // is recorded.
  unsigned long model_line = 0;

  // A shared style being copied: where it opened, what was written of it, a foreign part being passed over.
  size_t copy_depth = 0;
  bool copying = false;
  std::string copy_id;
  std::string copy;
  std::string text;
  bool start_tag_open = false;
  // Depths are open.size() when an element starts, so an element has ended when open.size() after
  // the pop equals the recorded depth.
  size_t skip_depth = 0;
  bool skipping = false;

  // A place's own style: where it opened, a part passed over, a member whose value decides.
  size_t own_depth = 0;
  bool in_own = false;
  bool own_lost = false;
  size_t own_skip_depth = 0;
  bool own_skipping = false;
  std::string own_text;

  // An icon's href being read.
  bool in_icon_href = false;
  std::string icon_href;

  explicit Scanner(KmlScan& scan) : out(scan) {}

  // A start tag is left unclosed after its attributes until text or a child follows, so that an
  // element with neither can be written self-closing by end().
  void close_start_tag() {
    if (start_tag_open) copy += '>';
    start_tag_open = false;
  }
  // Text is gathered across expat's chunks and escaped once, when a tag or the element's end
  // follows it.
  void flush_text() {
    if (text.empty()) return;
    close_start_tag();
    append_xml_text(copy, text);
    text.clear();
  }

  void start(const char* name, const char** attributes) {
    const std::string_view full(name);
    const size_t split = full.find(kNamespaceEnd);
    const std::string_view ns = split == std::string_view::npos ? std::string_view() : full.substr(0, split);
    const std::string_view local = split == std::string_view::npos ? full : full.substr(split + 1);
    // Elements from other namespaces get an empty name, which marks them as foreign in copies and
    // in own styles. They still take an entry in open, so that depths stay right.
    const std::string element = is_kml_namespace(ns)    ? std::string(local)
                                : ns == kGxNamespace ? "gx:" + std::string(local)
                                                     : std::string();
    const size_t depth = open.size();
    // An href counts as an icon's when it sits under IconStyle/Icon or directly under ItemIcon.
    if (element == "href" && depth >= 2 &&
        ((open[depth - 1] == "Icon" && open[depth - 2] == "IconStyle") || open[depth - 1] == "ItemIcon")) {
      in_icon_href = true;
      icon_href.clear();
    }
    if (element == "MultiGeometry") ++multi_geometries;
    // A parse stopped without resume makes XML_Parse fail, which ends scan_document at once.
    if (element == "Model" && multi_geometries > 0 && model_line == 0) {
      model_line = XML_GetCurrentLineNumber(parser);
      XML_StopParser(parser, XML_FALSE);
    }
    if (copying) {
      if (!skipping) {
        if (element.empty()) {
          // A foreign element inside a shared style is left out together with all it holds, and
          // its local name is recorded.
          out.shared_style_losses.insert(std::string(local));
          skipping = true;
          skip_depth = depth;
        } else {
          flush_text();
          close_start_tag();
          copy += '<' + element;
          for (const char** a = attributes; *a != nullptr; a += 2) {
            // Attributes from a namespace are left out of the copy. An id below the style's own
            // tag is dropped when it is a shared style's id, or when member_ids already holds it,
            // because the insert records only the first use.
            if (std::string_view(a[0]).find(kNamespaceEnd) != std::string_view::npos) continue;
            // An id within a style serves updates alone: one the document already holds is not written twice.
            if (std::string_view(a[0]) == "id" && depth > copy_depth &&
                (ids.count(a[1]) > 0 || !out.member_ids.insert(a[1]).second)) {
              continue;
            }
            copy += ' ';
            copy += a[0];
            copy += "=\"";
            append_xml_text(copy, a[1]);
            copy += '"';
          }
          start_tag_open = true;
        }
      }
    } else if (in_own) {
      if (!own_skipping) {
        std::string path;
        // Builds the path below the place's own style. For example, Style, IconStyle, hotSpot
        // gives "IconStyle/hotSpot", which is not carried and so is counted as lost.
        for (size_t i = own_depth + 1; i < depth; ++i) path += open[i] + '/';
        path += element;
        // A member whose default decides begins gathering its text afresh; end() judges that text.
        if (default_of(element) != nullptr && !element.empty()) {
          own_text.clear();
        } else if (element.empty() || !carried_by_style_string(path)) {
          out.own_style_losses.insert(element.empty() ? std::string(local) : element);
          own_lost = true;
          own_skipping = true;
          own_skip_depth = depth;
        }
      }
    } else if ((element == "Style" || element == "StyleMap") && depth > 0) {
      const std::string& parent = open.back();
      if (parent == "Document" || parent == "Folder") {
        std::string id;
        for (const char** a = attributes; *a != nullptr; a += 2) {
          if (std::string_view(a[0]) == "id") id = a[1];
        }
        // The first use of an id is copied. A later use is recorded as repeated and is not copied;
        // the copy made on the first use stays.
        if (!id.empty() && !ids.insert(id).second) out.repeated_style_ids.insert(id);
        if (!id.empty() && !out.repeated_style_ids.count(id)) {
          copying = true;
          copy_depth = depth;
          copy_id = id;
          copy.clear();
          text.clear();
          // Calling start again with copying set writes the style's own tag as the first element
          // of the copy and pushes it on open, which is why this returns before the push below.
          // Its id is kept, since only ids deeper than copy_depth are checked.
          start(name, attributes);  // written as any member of it, and opened there
          return;
        }
      } else if (is_place(parent)) {
        // own_depth marks the place's own style, so that end() counts the place once when that
        // style closes.
        in_own = true;
        own_depth = depth;
        own_lost = false;
        if (element == "StyleMap") {
          // The reader gives nothing of a place's own style map.
          out.own_style_losses.insert(element);
          own_lost = true;
          own_skipping = true;
          own_skip_depth = depth;
        }
      }
    }
    open.push_back(element);
  }

  void end() {
    const std::string element = open.back();
    open.pop_back();
    const size_t depth = open.size();
    if (element == "href" && in_icon_href) {
      in_icon_href = false;
      // Leading and trailing white space is cut, so "  pin.png\n" is recorded as "pin.png". An
      // href holding only white space is not recorded.
      const size_t first = icon_href.find_first_not_of(" \t\r\n");
      if (first != std::string::npos) {
        out.icon_hrefs.insert(icon_href.substr(first, icon_href.find_last_not_of(" \t\r\n") + 1 - first));
      }
    }
    if (element == "MultiGeometry") --multi_geometries;
    if (copying) {
      if (skipping) {
        if (depth == skip_depth) skipping = false;
      } else {
        // An element with no child and no text is closed as a self-closing tag.
        if (start_tag_open && text.empty()) {
          copy += "/>";
          start_tag_open = false;
        } else {
          flush_text();
          close_start_tag();
          copy += "</" + element + '>';
        }
      }
      // Depth returns to copy_depth when the style itself closes; its text is then stored under
      // its id.
      if (depth == copy_depth) {
        copying = false;
        out.styles.emplace_back(copy_id, std::move(copy));
        copy.clear();
      }
      return;
    }
    if (in_own) {
      if (own_skipping) {
        if (depth == own_skip_depth) own_skipping = false;
      } else if (const char* given_default = default_of(element); given_default != nullptr && depth > own_depth) {
        const size_t first = own_text.find_first_not_of(" \t\r\n");
        const std::string value =
            first == std::string::npos ? "" : own_text.substr(first, own_text.find_last_not_of(" \t\r\n") + 1 - first);
        const bool is_default = value == given_default || (value == "true" && std::string_view(given_default) == "1");
        if (!is_default) {
          out.own_style_losses.insert(element);
          own_lost = true;
        }
      }
      // A place is counted once, however many parts of its style were lost.
      if (depth == own_depth) {
        in_own = false;
        own_skipping = false;
        if (own_lost) ++out.places_losing_style;
      }
    }
  }

  // expat may split text across several calls, so each piece is appended. One piece can feed more
  // than one of the three buffers.
  void characters(const char* data, int length) {
    if (in_icon_href) icon_href.append(data, static_cast<size_t>(length));
    if (copying && !skipping) text.append(data, static_cast<size_t>(length));
    if (in_own && !own_skipping) own_text.append(data, static_cast<size_t>(length));
  }
};

void XMLCALL on_start(void* user, const char* name, const char** attributes) {
  static_cast<Scanner*>(user)->start(name, attributes);
}
void XMLCALL on_end(void* user, const char*) { static_cast<Scanner*>(user)->end(); }
void XMLCALL on_text(void* user, const char* data, int length) { static_cast<Scanner*>(user)->characters(data, length); }

// Reads one document; answers the line of a model inside a multi-geometry, or 0.
unsigned long scan_document(const std::string& file, Scanner& scanner) {
  VSILFILE* f = VSIFOpenL(file.c_str(), "rb");
  // A document that cannot be opened yields nothing here; it is left for GDAL to read.
  if (f == nullptr) return 0;
  const std::unique_ptr<VSILFILE, int (*)(VSILFILE*)> closer(f, VSIFCloseL);
  const std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreateNS(nullptr, kNamespaceEnd),
                                                                       XML_ParserFree);
  scanner.parser = parser.get();
  // Per-document state is reset, while ids and the whole KmlScan carry over between the documents
  // of a KMZ.
  scanner.open.clear();
  scanner.multi_geometries = 0;
  scanner.copying = scanner.skipping = scanner.in_own = scanner.own_skipping = scanner.in_icon_href = false;
  scanner.model_line = 0;
  XML_SetUserData(parser.get(), &scanner);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  std::string block(1 << 16, '\0');
  for (;;) {
    const size_t n = VSIFReadL(block.data(), 1, block.size(), f);
    // A read shorter than the block is taken as the end. The final call then tells expat that no
    // more input follows, so it can report an unfinished document.
    const bool last = n < block.size();
    // A parse error or a stop ends the reading, keeping whatever was gathered before it.
    if (XML_Parse(parser.get(), block.data(), static_cast<int>(n), last ? 1 : 0) != XML_STATUS_OK) break;
    if (last) break;
  }
  return scanner.model_line;
}

}  // namespace

KmlScan scan_kml(const std::string& gdal_name, bool zipped, const std::string& shown) {
  KmlScan scan;
  Scanner scanner(scan);
  std::vector<std::string> documents;
  if (!zipped) {
    documents.push_back(gdal_name);
  } else {
    // The braces keep a folder named like an archive on the way to it from being taken for one.
    const std::string archive = "/vsizip/{" + gdal_name + "}";
    // Members are listed through every folder of the archive, each by its path within it.
    const CPLStringList members(VSIReadDirRecursive(archive.c_str()));
    for (int i = 0; i < members.size(); ++i) {
      const std::string member = members[i];
      VSIStatBufL stat{};
      // The .kml test ignores case. Every other member that is a file rather than a folder is
      // listed as packed.
      if (member.size() > 4 && ascii_lower(member.substr(member.size() - 4)) == ".kml") {
        documents.push_back(archive + "/" + member);
      } else if (VSIStatL((archive + "/" + member).c_str(), &stat) == 0 && !VSI_ISDIR(stat.st_mode)) {
        scan.packed_files.push_back(member);
      }
    }
  }
  for (const std::string& document : documents) {
    if (const unsigned long line = scan_document(document, scanner); line != 0) {
      std::string where = "line " + std::to_string(line);
      // For a KMZ the member is named too: after the closing brace and slash of
      // "/vsizip/{x.kmz}/doc.kml" comes "doc.kml".
      if (zipped) where += " of " + document.substr(document.rfind('}') + 2);
      throw EngineError("cannot read " + shown + ": it holds a 3D model (<Model>) inside a <MultiGeometry> (" + where +
                        "), which the KML reader cannot take; put the model in a placemark of its own and convert "
                        "again");
    }
  }
  return scan;
}

}  // namespace yelt::engine::vector
