// KML and KMZ outputs as KML readers take them: times in KML's own form,
// names, descriptions, styles and extended data kept, written in time that
// grows with the feature count alone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "engine_error.h"
#include "gdal_messages.h"
#include "support/temp_dir.h"
#include "vector_conversion.h"
#include "vector_fixtures.h"

namespace yelt::testing {
namespace {

namespace fs = std::filesystem;
namespace vec = yelt::engine::vector;

// A point with a time stamp, a time span and a time among its data, as GeoJSON.
const char* kTimedGeojson = R"({"type":"FeatureCollection","features":[
  {"type":"Feature","properties":{"name":"stamp","timestamp":"2007-01-14T21:05:02Z","seen":"2020-05-01T10:00:00+02:00"},
   "geometry":{"type":"Point","coordinates":[116.4,39.9]}},
  {"type":"Feature","properties":{"name":"span","begin":"2007-01-14T21:05:02Z","end":"2008-02-01T00:00:00Z"},
   "geometry":{"type":"Point","coordinates":[116.5,39.8]}}]})";

struct ReadFeature {
  std::map<std::string, std::string> fields;  // every set field as OGR's text of it
  std::string style;
  std::string geometry;  // as well-known text; empty when there is none
};

// Every feature of the first layer, read back by GDAL's own KML readers, once the file is found well-formed and
// readable by both; `as_input` takes a document as found, not as the writer must write it.
std::vector<ReadFeature> read_features(const fs::path& file, bool as_input = false) {
  GDALAllRegister();
  if (!as_input) {
    EXPECT_EQ(kml_output_problem(file), "") << file;
  }
  std::vector<ReadFeature> out;
  GDALDatasetUniquePtr back(GDALDataset::Open(file.c_str(), GDAL_OF_VECTOR));
  EXPECT_TRUE(back) << file;
  if (!back) return out;
  OGRLayer* layer = back->GetLayer(0);
  for (auto& feature : *layer) {
    ReadFeature f;
    for (int i = 0; i < feature->GetFieldCount(); ++i) {
      if (feature->IsFieldSetAndNotNull(i)) f.fields[feature->GetFieldDefnRef(i)->GetNameRef()] = feature->GetFieldAsString(i);
    }
    if (const char* style = feature->GetStyleString()) f.style = style;
    if (const OGRGeometry* geometry = feature->GetGeometryRef()) f.geometry = geometry->exportToWkt();
    out.push_back(std::move(f));
  }
  return out;
}

// `geojson` written as in.geojson in `dir` and converted to `dir`/out.`target`; answers the summary.
nlohmann::json geojson_to(const fs::path& dir, const std::string& geojson, const std::string& target) {
  write_file(dir / "in.geojson", geojson);
  return vec::convert(dir / "in.geojson", "geojson", target, dir / ("out." + target), {}, nullptr);
}

TEST(KmlOutput, TimesAreWrittenAsKmlTimesAndReadBack) {
  for (const std::string target : {"kml", "kmz"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    write_file(dir / "in.geojson", kTimedGeojson);
    const fs::path output = dir / ("out." + target);
    vec::convert(dir / "in.geojson", "geojson", target, output, {}, nullptr);
    const auto features = read_features(output);
    ASSERT_EQ(features.size(), 2u);
    // Read back as times, not as empty values.
    EXPECT_EQ(features[0].fields.at("timestamp"), "2007/01/14 21:05:02+00");
    EXPECT_EQ(features[1].fields.at("begin"), "2007/01/14 21:05:02+00");
    EXPECT_EQ(features[1].fields.at("end"), "2008/02/01 00:00:00+00");
    EXPECT_EQ(features[0].fields.at("seen"), "2020-05-01T10:00:00+02:00");
    const std::string text = kml_document_text(output);
    EXPECT_NE(text.find("<TimeStamp><when>2007-01-14T21:05:02Z</when></TimeStamp>"), std::string::npos) << text;
    EXPECT_NE(text.find("<begin>2007-01-14T21:05:02Z</begin><end>2008-02-01T00:00:00Z</end>"), std::string::npos);
    EXPECT_EQ(text.find("2007/01/14"), std::string::npos) << text;
  }
}

// `doc` written in `dir`/in as `stem`.kml and converted to `dir`/out.kmz, or (`zipped`) as `stem`.kmz converted
// to `dir`/out.kml.
struct KmlConversion {
  fs::path input;
  fs::path output;
  nlohmann::json summary;
};

KmlConversion convert_kml_document(const fs::path& dir, const std::string& stem, const std::string& doc, bool zipped) {
  KmlConversion c;
  c.input = kml_input(dir / "in", stem, doc, zipped);
  c.output = dir / (zipped ? "out.kml" : "out.kmz");
  c.summary = vec::convert(c.input, zipped ? "kmz" : "kml", zipped ? "kml" : "kmz", c.output, {}, nullptr);
  return c;
}

// A KML document with a shared style, a placemark's own style, a description with markup and extended data,
// as a .kml or as the doc.kml of a .kmz.
fs::path styled_input(const fs::path& dir, bool zipped) {
  return kml_input(dir, "styled", R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document>
<Style id="red"><LineStyle><color>ff0000ff</color><width>3</width></LineStyle><PolyStyle><color>7f00ff00</color></PolyStyle></Style>
<Folder><name>places</name>
<Placemark><name>A &amp; B</name><description>first &lt;b&gt;one&lt;/b&gt;</description><styleUrl>#red</styleUrl>
<ExtendedData><Data name="kind"><value>城市</value></Data></ExtendedData>
<Point><coordinates>116.4,39.9</coordinates></Point></Placemark>
<Placemark><name>C</name><Style><LineStyle><color>ff00ff00</color><width>2</width></LineStyle></Style>
<LineString><coordinates>116.4,39.9 116.5,40.0</coordinates></LineString></Placemark>
</Folder></Document></kml>)", zipped);
}

TEST(KmlOutput, NamesDescriptionsStylesAndDataAreKept) {
  for (const std::string target : {"kml", "kmz"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    const fs::path input = styled_input(dir / "in", target == "kml");
    const auto before = read_features(input);
    ASSERT_EQ(before.size(), 2u);
    const fs::path output = dir / ("out." + target);
    vec::convert(input, input.extension().string().substr(1), target, output, {}, nullptr);
    const auto after = read_features(output);
    ASSERT_EQ(after.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(after[i].fields, before[i].fields) << i;
      EXPECT_EQ(after[i].style, before[i].style) << i;
    }
    EXPECT_EQ(after[0].fields.at("description"), "first <b>one</b>");
    EXPECT_EQ(after[0].style, "@red");
    const std::string text = kml_document_text(output);
    EXPECT_NE(text.find("<Style id=\"red\"><LineStyle><color>ff0000ff</color><width>3</width></LineStyle>"
                        "<PolyStyle><color>7f00ff00</color></PolyStyle></Style>"),
              std::string::npos)
        << text;
  }
}

// Pushpins as globe viewers save them: a style map whose normal and highlight styles scale the icon, turn it and
// pin it by a hot spot in pixels, a label scaled down, a balloon; an id within both styles (written once: ids are
// unique); an element of another vocabulary; a second style of an id already given (the readers keep the first);
// beside them places with styles of their own.
const char* kPushpinKml = R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2" xmlns:gx="http://www.google.com/kml/ext/2.2"><Document>
<Style id="pin_n"><IconStyle><scale>1.1</scale><heading>30</heading><Icon><href>http://maps.google.com/mapfiles/kml/pushpin/ylw-pushpin.png</href></Icon><hotSpot x="20" y="2" xunits="pixels" yunits="pixels"/></IconStyle><LabelStyle id="look"><scale>0.8</scale></LabelStyle><BalloonStyle><text>$[name] &amp; more</text><x:note xmlns:x="urn:example:notes">mine</x:note></BalloonStyle></Style>
<Style id="pin_h"><IconStyle id="look"><scale>1.3</scale><Icon><href>http://maps.google.com/mapfiles/kml/pushpin/ylw-pushpin.png</href></Icon><hotSpot x="0.5" y="0" xunits="fraction" yunits="fraction"/></IconStyle></Style>
<StyleMap id="pin"><Pair><key>normal</key><styleUrl>#pin_n</styleUrl></Pair><Pair><key>highlight</key><styleUrl>#pin_h</styleUrl></Pair></StyleMap>
<Style id="pin_h"><IconStyle><scale>9</scale></IconStyle></Style>
<Placemark><name>shared</name><styleUrl>#pin</styleUrl><Point><coordinates>116.4,39.9</coordinates></Point></Placemark>
<Placemark><name>own</name><Style><IconStyle><scale>1.5</scale><heading>90</heading><Icon><href>x.png</href></Icon><hotSpot x="20" y="2" xunits="pixels" yunits="pixels"/></IconStyle><LabelStyle><scale>2</scale></LabelStyle><PolyStyle><fill>1</fill></PolyStyle></Style><Point><coordinates>116.5,39.9</coordinates></Point></Placemark>
<Placemark><name>balloon</name><Style><LineStyle><width>2</width></LineStyle><BalloonStyle><text>hi</text></BalloonStyle></Style><Point><coordinates>116.6,39.9</coordinates></Point></Placemark>
</Document></kml>)";

// The shared styles GDAL's LIBKML reader gives of `file`, by name, as OGR style strings.
std::map<std::string, std::string> shared_style_strings(const fs::path& file) {
  std::map<std::string, std::string> out;
  const char* const drivers[] = {"LIBKML", nullptr};
  GDALDatasetUniquePtr dataset(GDALDataset::FromHandle(
      GDALOpenEx(file.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers, nullptr, nullptr)));
  if (!dataset || dataset->GetStyleTable() == nullptr) return out;
  OGRStyleTable* table = dataset->GetStyleTable();
  table->ResetStyleStringReading();
  while (const char* style = table->GetNextStyle()) out[table->GetLastStyleName()] = style;
  return out;
}

// Every value of the shared styles is kept as the input wrote it (a style map's highlight style, hot spots with
// their units, balloons); a place's own style keeps its icon's scale (a factor, not a size), heading and the label's
// scale, and what the reader does not give of it is named in a warning.
TEST(KmlOutput, StylesKeepTheValuesTheInputGave) {
  for (const bool zipped : {false, true}) {
    SCOPED_TRACE(zipped ? "kmz to kml" : "kml to kmz");
    TempDir dir;
    const auto [input, output, summary] = convert_kml_document(dir.path(), "pins", kPushpinKml, zipped);
    const auto before = read_features(input, true);  // one id twice
    const auto after = read_features(output);
    ASSERT_EQ(after.size(), 3u);
    const auto shared = shared_style_strings(output);
    EXPECT_EQ(shared, shared_style_strings(input));
    EXPECT_EQ(shared.size(), 3u);
    EXPECT_EQ(after[0].style, "@pin");
    EXPECT_EQ(before[1].style,
              "SYMBOL(id:\"x.png\",a:90.000000,s:1.500000,dx:20.000000,dy:2.000000);LABEL(w:200.000000)");
    EXPECT_EQ(after[1].style, "SYMBOL(id:\"x.png\",a:90.000000,s:1.500000);LABEL(w:200.000000)");
    EXPECT_EQ(after[2].style, before[2].style);
    const std::string text = kml_document_text(output);
    for (const char* kept :
         {"<StyleMap id=\"pin\"><Pair><key>normal</key><styleUrl>#pin_n</styleUrl></Pair><Pair><key>highlight</key>"
          "<styleUrl>#pin_h</styleUrl></Pair></StyleMap>",
          "<IconStyle><scale>1.1</scale><heading>30</heading><Icon><href>http://maps.google.com/mapfiles/kml/pushpin/"
          "ylw-pushpin.png</href></Icon><hotSpot x=\"20\" y=\"2\" xunits=\"pixels\" yunits=\"pixels\"/></IconStyle>",
          "<LabelStyle id=\"look\"><scale>0.8</scale></LabelStyle><BalloonStyle><text>$[name] &amp; more</text>"
          "</BalloonStyle>",
          "<Style id=\"pin_h\"><IconStyle><scale>1.3</scale>",
          "<hotSpot x=\"0.5\" y=\"0\" xunits=\"fraction\" yunits=\"fraction\"/>",
          "<IconStyle><scale>1.5</scale><heading>90</heading><Icon><href>x.png</href></Icon></IconStyle>"
          "<LabelStyle><scale>2</scale></LabelStyle>"}) {
      EXPECT_NE(text.find(kept), std::string::npos) << kept << " not in " << text;
    }
    const std::string warnings = summary.at("warnings").dump();
    EXPECT_NE(warnings.find("shared styles of pins." + std::string(zipped ? "kmz" : "kml") +
                            ": styles whose id an earlier style has (pin_h) were left out, as the KML reader leaves "
                            "them out"),
              std::string::npos)
        << warnings;
    EXPECT_EQ(text.find("<scale>9</scale>"), std::string::npos);
    EXPECT_NE(warnings.find("shared styles of pins." + std::string(zipped ? "kmz" : "kml") +
                            ": elements of other vocabularies than KML's (note) were left out"),
              std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("styles written inside places of pins." + std::string(zipped ? "kmz" : "kml") +
                            ": BalloonStyle, hotSpot were left out, as the KML reader does not give them (2 places)"),
              std::string::npos)
        << warnings;
  }
}

// A KMZ is written wherever it is asked for, also inside folders whose names end like archives; and a KMZ read from
// such a folder is read.
TEST(KmlOutput, KmzInsideFoldersNamedLikeArchives) {
  TempDir dir;
  const fs::path folder = dir / "maps.kmz" / "old.zip";
  fs::create_directories(folder);
  write_file(folder / "in.geojson", geojson_text(mixed_features()));
  const fs::path output = folder / "out.kmz";
  EXPECT_EQ(vec::convert(folder / "in.geojson", "geojson", "kmz", output, {}, nullptr).at("feature_count"),
            mixed_features().size());
  EXPECT_EQ(read_features(output).size(), mixed_features().size());
  const fs::path back = folder / "back.kml";
  EXPECT_EQ(vec::convert(output, "kmz", "kml", back, {}, nullptr).at("feature_count"), mixed_features().size());
  EXPECT_EQ(read_features(back).size(), mixed_features().size());
}

// A value's CR LF reads back as it came (a parser makes a bare one a line feed). Ids made from layer names are
// valid XML ids (no spaces, no "#"), none twice in the document, a shared style's and those within it included; the
// names stay as they were.
TEST(KmlOutput, LineEndsAndIdsAreWrittenAsXmlKeepsThem) {
  const char* doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document>
<Style id="a_b"><LineStyle id="_3_roads"><width>2</width></LineStyle></Style>
<Folder><name>a b</name><Placemark><name>one</name><description>first&#13;
second</description><styleUrl>#a_b</styleUrl><Point><coordinates>1,2</coordinates></Point></Placemark></Folder>
<Folder><name>a#b</name><Placemark><name>two</name><Point><coordinates>1,2</coordinates></Point></Placemark></Folder>
<Folder><name>3 roads</name><Placemark><name>three</name><Point><coordinates>1,2</coordinates></Point></Placemark></Folder>
</Document></kml>)";
  for (const bool zipped : {false, true}) {
    SCOPED_TRACE(zipped ? "kmz to kml" : "kml to kmz");
    TempDir dir;
    const auto [input, output, summary] = convert_kml_document(dir.path(), "layers", doc, zipped);
    ASSERT_EQ(read_features(input).at(0).fields.at("description"), "first\r\nsecond");
    const auto features = read_features(output);  // the ids checked here
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(features[0].fields.at("description"), "first\r\nsecond");
    EXPECT_EQ(features[0].style, "@a_b");
    const std::string text = kml_document_text(output);
    for (const char* written : {"<Document id=\"a_b_2\">\n<name>a b</name>", "<Document id=\"a_b_3\">\n<name>a#b</name>",
                                "<Document id=\"_3_roads_2\">\n<name>3 roads</name>", "<Placemark id=\"a_b_3.1\">"}) {
      EXPECT_NE(text.find(written), std::string::npos) << written << " not in " << text;
    }
    GDALDatasetUniquePtr back(GDALDataset::Open(output.c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(back);
    std::vector<std::string> names;
    for (OGRLayer* layer : back->GetLayers()) names.push_back(layer->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"a b", "a#b", "3 roads"}));
  }
}

// 30,000 named points: a writer whose time grows with the square of the
// count takes minutes for them (25,000 took five); a linear one seconds, even
// on a loaded machine.
TEST(KmlOutput, ManyPointsAreWrittenInTimeLinearInTheirCount) {
  TempDir dir;
  write_file(dir / "in.geojson", many_points_geojson(30000));
  for (const std::string target : {"kml", "kmz"}) {
    SCOPED_TRACE(target);
    const fs::path output = dir / ("out." + target);
    const auto start = std::chrono::steady_clock::now();
    const auto summary = vec::convert(dir / "in.geojson", "geojson", target, output, {}, nullptr);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(summary.at("feature_count"), 30000);
    EXPECT_LT(seconds, 60.0);
    EXPECT_EQ(read_features(output).size(), 30000u);
  }
}

// One character XML cannot hold made the whole document unreadable: a control character in a name or in a
// field's name, a byte that is not UTF-8, a lone surrogate's bytes, U+FFFE, one in the layer's name. Each becomes U+FFFD, tabs stay, and the
// warnings say where.
TEST(KmlOutput, CharactersXmlCannotHoldAreReplacedAndSaid) {
  const std::string geojson =
      "{\"type\":\"FeatureCollection\",\"name\":\"lay\\u0002er\",\"features\":[{\"type\":\"Feature\",\"properties\":"
      "{\"name\":\"a\\u0007b\",\"note\":\"x\xFFy\",\"bad\\u0001key\":\"v\",\"mark\":\"\\uFFFE!\",\"half\":\"c\xED\xA0\x80" "d\",\"fine\":\"tab\\there\"},"
      "\"geometry\":{\"type\":\"Point\",\"coordinates\":[116.4,39.9]}}]}";
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string layer = "lay" + replacement + "er";
  const std::string unholdable = ": characters XML cannot hold (control characters, bytes that are not UTF-8) were "
                                 "written as U+FFFD";
  for (const std::string target : {"kml", "kmz"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    const fs::path output = dir / ("out." + target);
    const auto summary = geojson_to(dir.path(), geojson, target);
    const auto features = read_features(output);
    ASSERT_EQ(features.size(), 1u);
    const auto& fields = features[0].fields;
    EXPECT_EQ(fields.at("Name"), "a" + replacement + "b");
    EXPECT_EQ(fields.at("note"), "x" + replacement + "y");
    EXPECT_EQ(fields.at("bad" + replacement + "key"), "v");
    EXPECT_EQ(fields.at("mark"), replacement + "!");
    EXPECT_EQ(fields.at("half"), "c" + replacement + replacement + replacement + "d");  // a lone surrogate's bytes
    EXPECT_EQ(fields.at("fine"), "tab\there");
    EXPECT_FALSE(features[0].geometry.empty());
    const std::string warnings = summary.at("warnings").dump();
    for (const std::string& said :
         {"field name of layer " + layer + unholdable + " (1 value)", "field note of layer " + layer + unholdable + " (1 value)",
          "field mark of layer " + layer + unholdable + " (1 value)",
          "field half of layer " + layer + unholdable + " (1 value)",
          "the name of field bad" + replacement + "key of layer " + layer + unholdable + " (1 name)",
          "the name of layer " + layer + unholdable + " (1 name)"}) {
      EXPECT_NE(warnings.find(said), std::string::npos) << said << " not in " << warnings;
    }
    EXPECT_EQ(warnings.find("field fine"), std::string::npos) << warnings;
  }
}

// Measured geometries (XYM, XYZM) are written as their XY(Z), and curves as straight segments; a geometry KML
// cannot hold at all is left out with a warning: never an empty placemark without a word.
TEST(KmlOutput, EveryGeometryIsWrittenOrItsLossSaid) {
  struct Case {
    const char* label;
    const char* driver;
    const char* file;
    const char* wkt;
    const char* written;  // part of the KML written for it; null when it cannot be
    const char* warning;  // part of the warning; null when none is due
  };
  const char* measures = "the measures (M) of geometries were left out, as KML holds none (1 feature)";
  const std::vector<Case> cases = {
      {"point M", "ESRI Shapefile", "pointm.shp", "POINT M (116.4 39.9 5)",
       "<Point><coordinates>116.4,39.9</coordinates></Point>", measures},
      {"line ZM", "ESRI Shapefile", "linezm.shp", "LINESTRING ZM (116.4 39.9 10 5,116.5 40 11 6)",
       "<LineString><coordinates>116.4,39.9,10 116.5,40,11</coordinates></LineString>", measures},
      {"polygon M", "ESRI Shapefile", "polygonm.shp", "POLYGON M ((116 39 1,116 40 2,117 40 3,116 39 1))",
       "<Polygon><outerBoundaryIs><LinearRing><coordinates>116,39 ", measures},
      {"multipoint ZM", "ESRI Shapefile", "multipointzm.shp", "MULTIPOINT ZM ((116.4 39.9 10 5),(116.5 40 11 6))",
       "<MultiGeometry><Point><coordinates>116.4,39.9,10</coordinates></Point>"
       "<Point><coordinates>116.5,40,11</coordinates></Point></MultiGeometry>",
       measures},
      {"curve", "OpenFileGDB", "curve.gdb", "MULTICURVE (CIRCULARSTRING (116 39,116.1 39.1,116.2 39))",
       "<LineString><coordinates>116,39 ", nullptr},
      {"multipatch", "ESRI Shapefile", "patch.shp", "POLYHEDRALSURFACE Z (((116 39 0,116 40 0,117 40 0,116 39 0)))", nullptr,
       ") were left out of their placemarks (1 feature)"},
  };
  for (const Case& c : cases) {
    for (const std::string target : {"kml", "kmz"}) {
      SCOPED_TRACE(std::string(c.label) + " to " + target);
      TempDir dir;
      const fs::path input = dir / "in" / c.file;
      write_wkt_layer(input, c.driver, input.stem().string(), {c.wkt});
      const fs::path output = dir / ("out." + target);
      const auto summary = vec::convert(input, input.extension() == ".gdb" ? "filegdb" : "shp", target, output, {}, nullptr);
      const auto features = read_features(output);
      ASSERT_EQ(features.size(), 1u);
      EXPECT_EQ(features[0].fields.at("code"), "1");
      const std::string text = kml_document_text(output);
      const std::string warnings = summary.at("warnings").dump();
      if (c.written != nullptr) {
        EXPECT_NE(text.find(c.written), std::string::npos) << text;
        EXPECT_FALSE(features[0].geometry.empty());
      } else {
        EXPECT_TRUE(features[0].geometry.empty()) << features[0].geometry;
      }
      if (c.warning != nullptr) {
        EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
      } else {
        EXPECT_EQ(warnings.find("left out"), std::string::npos) << warnings;
      }
    }
  }
}

// How each place stands on the ground, as the KML readers give it in fields: altitude mode (Google's sea-floor
// modes too), extrude and tessellate, on points, lines, polygons and the parts of a multi-geometry.
const char* kStandingKml = R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2" xmlns:gx="http://www.google.com/kml/ext/2.2"><Document>
<Placemark><name>float</name><visibility>0</visibility><Point><extrude>1</extrude><altitudeMode>relativeToGround</altitudeMode><coordinates>116.4,39.9,120</coordinates></Point></Placemark>
<Placemark><name>line</name><LineString><extrude>1</extrude><tessellate>1</tessellate><altitudeMode>absolute</altitudeMode><coordinates>116.4,39.9,50 116.5,40,60</coordinates></LineString></Placemark>
<Placemark><name>sea</name><Point><gx:altitudeMode>relativeToSeaFloor</gx:altitudeMode><coordinates>116.4,39.9,-20</coordinates></Point></Placemark>
<Placemark><name>roof</name><Polygon><extrude>1</extrude><tessellate>0</tessellate><altitudeMode>relativeToGround</altitudeMode><outerBoundaryIs><LinearRing><coordinates>116,39,10 117,39,10 117,40,10 116,39,10</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>
<Placemark><name>parts</name><MultiGeometry><Point><altitudeMode>absolute</altitudeMode><coordinates>116,39,3</coordinates></Point><LineString><tessellate>1</tessellate><altitudeMode>absolute</altitudeMode><coordinates>116,39,5 116.1,39.1,6</coordinates></LineString></MultiGeometry></Placemark>
<Placemark><name>plain</name><Point><coordinates>116.2,39.2</coordinates></Point></Placemark>
</Document></kml>)";

TEST(KmlOutput, HowPlacesStandOnTheGroundIsKeptBetweenKmlAndKmz) {
  for (const bool zipped : {false, true}) {
    SCOPED_TRACE(zipped ? "kmz to kml" : "kml to kmz");
    TempDir dir;
    const auto [input, output, summary] = convert_kml_document(dir.path(), "standing", kStandingKml, zipped);
    const auto before = read_features(input);
    const auto after = read_features(output);
    ASSERT_EQ(before.size(), 6u);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      SCOPED_TRACE(before[i].fields.at("Name"));
      for (const char* field : {"altitudeMode", "extrude", "tessellate", "visibility"}) {
        const auto was = before[i].fields.find(field);
        const auto is = after[i].fields.find(field);
        ASSERT_EQ(is != after[i].fields.end(), was != before[i].fields.end()) << field;
        if (was != before[i].fields.end()) {
          EXPECT_EQ(is->second, was->second) << field;
        }
      }
      EXPECT_EQ(after[i].geometry, before[i].geometry);
    }
    EXPECT_EQ(before[0].fields.at("altitudeMode"), "relativeToGround");
    EXPECT_EQ(before[2].fields.at("altitudeMode"), "relativeToSeaFloor");
    EXPECT_EQ(before[3].fields.at("tessellate"), "0");
    const std::string text = kml_document_text(output);
    EXPECT_NE(text.find("<Point><extrude>1</extrude><altitudeMode>relativeToGround</altitudeMode><coordinates>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<gx:altitudeMode>relativeToSeaFloor</gx:altitudeMode>"), std::string::npos) << text;
    EXPECT_NE(text.find("<LineString><extrude>0</extrude><tessellate>1</tessellate><altitudeMode>absolute</altitudeMode>"),
              std::string::npos)
        << text;
    EXPECT_EQ(summary.at("warnings").dump().find("left out"), std::string::npos) << summary.dump();
  }
}

// Values KML has no place for are left out with a warning per field that counts them; the valid ones beside
// them are written. A time or visibility column's values that are none of KML's are data, kept as such and said;
// KML's booleans may also be spelled true and false.
TEST(KmlOutput, ValuesKmlCannotHoldAreLeftOutAndSaid) {
  const char* geojson = R"({"type":"FeatureCollection","features":[
    {"type":"Feature","properties":{"name":"bad","visibility":"yes","timestamp":"yesterday","begin":"2020-13-01",
     "altitudeMode":"floating","extrude":2,"tessellate":"true"},"geometry":{"type":"LineString","coordinates":[[116.4,39.9,5],[116.5,40,6]]}},
    {"type":"Feature","properties":{"name":"good","visibility":"false","timestamp":"2007-01-14T21:05:02Z",
     "altitudeMode":"absolute","extrude":1,"tessellate":"1"},"geometry":{"type":"LineString","coordinates":[[116.4,39.9,5],[116.5,40,6]]}}]})";
  for (const std::string target : {"kml", "kmz"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    const fs::path output = dir / ("out." + target);
    const auto summary = geojson_to(dir.path(), geojson, target);
    const std::string warnings = summary.at("warnings").dump();
    for (const char* said :
         {"field visibility of layer in: values other than 0 and 1 were kept as extended data (1 value)",
          "field timestamp of layer in: values that are not KML times (2007-01-14T21:05:02Z) were kept as extended "
          "data (1 value)",
          "field begin of layer in: values that are not KML times (2007-01-14T21:05:02Z) were kept as extended data "
          "(1 value)",
          "field altitudeMode of layer in: values that are not KML altitude modes were left out (1 value)",
          "field extrude of layer in: values other than 0 and 1 were left out (1 value)"}) {
      EXPECT_NE(warnings.find(said), std::string::npos) << said << " not in " << warnings;
    }
    EXPECT_EQ(warnings.find("field tessellate"), std::string::npos) << warnings;
    const std::string text = kml_document_text(output);
    EXPECT_NE(text.find("<ExtendedData><Data name=\"visibility\"><value>yes</value></Data><Data name=\"timestamp\">"
                        "<value>yesterday</value></Data><Data name=\"begin\"><value>2020-13-01</value></Data>"),
              std::string::npos)
        << text;
    const auto features = read_features(output);
    ASSERT_EQ(features.size(), 2u);
    EXPECT_EQ(features[0].fields.count("altitudeMode"), 0u);
    EXPECT_EQ(features[0].fields.at("tessellate"), "1");
    EXPECT_EQ(features[0].fields.count("timestamp"), 0u);
    EXPECT_EQ(features[0].fields.count("begin"), 0u);
    EXPECT_EQ(features[1].fields.at("visibility"), "0");
    EXPECT_EQ(features[1].fields.at("altitudeMode"), "absolute");
    EXPECT_EQ(features[1].fields.at("extrude"), "1");
    EXPECT_EQ(features[1].fields.at("tessellate"), "1");
    EXPECT_EQ(features[1].fields.at("timestamp"), "2007/01/14 21:05:02+00");
  }
}

// Ordinary columns that bear the names of KML's times and visibility (a shapefile's measures along a line, an
// epoch, a percentage) are written as extended data, as they came: a number is no KML time, and only 0 and 1 are
// visibilities; a visibility still follows the name, as KML orders them, whichever column comes first.
TEST(KmlOutput, ColumnsNamedLikeKmlMembersKeepTheirValuesAsData) {
  const char* geojson = R"({"type":"FeatureCollection","features":[
    {"type":"Feature","properties":{"BEGIN":12.5,"END":30.25,"TIMESTAMP":1600000000,"VISIBILITY":57},
     "geometry":{"type":"Point","coordinates":[116.4,39.9]}},
    {"type":"Feature","properties":{"BEGIN":0,"END":1,"TIMESTAMP":2,"VISIBILITY":1,"name":"b"},
     "geometry":{"type":"Point","coordinates":[116.5,39.9]}}]})";
  for (const std::string target : {"kml", "kmz"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    const fs::path output = dir / ("out." + target);
    const std::string warnings = geojson_to(dir.path(), geojson, target).at("warnings").dump();
    EXPECT_EQ(warnings.find("left out"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("field VISIBILITY of layer in: values other than 0 and 1 were kept as extended data (1 "
                            "value)"),
              std::string::npos)
        << warnings;
    const std::string text = kml_document_text(output);
    for (const char* kept :
         {"<SimpleField name=\"BEGIN\" type=\"double\"/>\n<SimpleField name=\"END\" type=\"double\"/>\n"
          "<SimpleField name=\"TIMESTAMP\" type=\"int\"/>\n</Schema>",
          "<ExtendedData><Data name=\"VISIBILITY\"><value>57</value></Data><SchemaData schemaUrl=\"#in.schema\">"
          "<SimpleData name=\"BEGIN\">12.5</SimpleData><SimpleData name=\"END\">30.25</SimpleData>"
          "<SimpleData name=\"TIMESTAMP\">1600000000</SimpleData></SchemaData></ExtendedData>",
          "<name>b</name><visibility>1</visibility><ExtendedData><SchemaData schemaUrl=\"#in.schema\">"
          "<SimpleData name=\"BEGIN\">0"
          "</SimpleData><SimpleData name=\"END\">1</SimpleData><SimpleData name=\"TIMESTAMP\">2</SimpleData>"}) {
      EXPECT_NE(text.find(kept), std::string::npos) << kept << " not in " << text;
    }
    EXPECT_EQ(text.find("<TimeS"), std::string::npos) << text;
    EXPECT_EQ(read_features(output).size(), 2u);
  }
}

// The readers give a place's shared style by its name alone, also when they found no definition of it (one in
// another file): such places lose their look, and the warning says so; a style the document defines, in a folder
// too, is no loss.
TEST(KmlOutput, StylesTheInputDoesNotDefineAreSaid) {
  const char* doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document>
<Style id="shared"><LineStyle><color>ff0000ff</color></LineStyle></Style>
<Folder><name>paths</name><Style id="inner"><LineStyle><color>ff00ff00</color></LineStyle></Style>
<Placemark><name>a</name><styleUrl>#inner</styleUrl><LineString><coordinates>1,2 3,4</coordinates></LineString></Placemark>
<Placemark><name>b</name><styleUrl>#shared</styleUrl><LineString><coordinates>1,2 3,4</coordinates></LineString></Placemark>
<Placemark><name>c</name><styleUrl>other.kml#far</styleUrl><LineString><coordinates>1,2 3,4</coordinates></LineString>
</Placemark></Folder></Document></kml>)";
  for (const bool zipped : {false, true}) {
    SCOPED_TRACE(zipped ? "kmz to kml" : "kml to kmz");
    TempDir dir;
    const auto [input, output, summary] = convert_kml_document(dir.path(), "styled", doc, zipped);
    EXPECT_NE(summary.at("warnings").dump().find("the styles of layer paths: places refer to shared styles the input "
                                                 "gave no definition of; they take KML's default look (1 feature)"),
              std::string::npos)
        << summary.dump();
    const auto features = read_features(output);
    ASSERT_EQ(features.size(), 3u);
    EXPECT_EQ(features[0].style, "@inner");
    EXPECT_EQ(features[1].style, "@shared");
    EXPECT_NE(kml_document_text(output).find(
                  "<Style id=\"inner\"><LineStyle><color>ff00ff00</color></LineStyle></Style>"),
              std::string::npos);
  }
}

// KML sets altitude mode, extrude and tessellate on a place's points, lines and polygons: a value other than the
// default with none to take it (a place without a geometry, tessellate on a point) is left out and said; defaults
// (the readers give extrude 0 to every place) and values that found their geometry are not.
TEST(KmlOutput, ValuesNoGeometryTakesAreLeftOutAndSaid) {
  const char* geojson = R"({"type":"FeatureCollection","features":[
    {"type":"Feature","properties":{"name":"nowhere","altitudeMode":"relativeToGround","extrude":1,"tessellate":1},
     "geometry":null},
    {"type":"Feature","properties":{"name":"default","altitudeMode":"clampToGround","extrude":0,"tessellate":0},
     "geometry":null},
    {"type":"Feature","properties":{"name":"point","altitudeMode":"absolute","extrude":1,"tessellate":1},
     "geometry":{"type":"Point","coordinates":[116.4,39.9,5]}},
    {"type":"Feature","properties":{"name":"line","altitudeMode":"absolute","extrude":1,"tessellate":1},
     "geometry":{"type":"LineString","coordinates":[[116.4,39.9,5],[116.5,40,6]]}}]})";
  // A ground overlay whose box is empty: the reader gives its altitude mode but no geometry.
  const char* overlay = R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2" xmlns:gx="http://www.google.com/kml/ext/2.2"><Document>
<Placemark><name>p</name><Point><coordinates>1,2</coordinates></Point></Placemark>
<GroundOverlay><name>o</name><Icon><href>wreck.jpg</href></Icon><gx:altitudeMode>clampToSeaFloor</gx:altitudeMode>
<LatLonBox/></GroundOverlay></Document></kml>)";
  for (const std::string target : {"kml", "kmz"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    const std::string warnings = geojson_to(dir.path(), geojson, target).at("warnings").dump();
    for (const char* said :
         {"field altitudeMode of layer in: values of places with no geometry to take them were left out (1 value)",
          "field extrude of layer in: values of places with no geometry to take them were left out (1 value)",
          "field tessellate of layer in: values of places with no line or polygon to take them were left out (2 "
          "values)"}) {
      EXPECT_NE(warnings.find(said), std::string::npos) << said << " not in " << warnings;
    }
    const auto features = read_features(dir / ("out." + target));
    ASSERT_EQ(features.size(), 4u);
    EXPECT_EQ(features[2].fields.at("altitudeMode"), "absolute");
    EXPECT_EQ(features[2].fields.at("extrude"), "1");
    EXPECT_EQ(features[3].fields.at("tessellate"), "1");
    // The readers pass over a point's tessellate: only the written text shows it is not there.
    const std::string text = kml_document_text(dir / ("out." + target));
    EXPECT_NE(text.find("<Point><extrude>1</extrude><altitudeMode>absolute</altitudeMode><coordinates>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<LineString><extrude>1</extrude><tessellate>1</tessellate><altitudeMode>absolute"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("<tessellate>"), text.rfind("<tessellate>")) << text;

    const fs::path input = kml_input(dir / "kml", "overlay", overlay, target == "kml");
    const auto summary = vec::convert(input, target == "kml" ? "kmz" : "kml", target, dir / ("overlay." + target), {},
                                      nullptr);
    EXPECT_NE(summary.at("warnings").dump().find("field altitudeMode of layer overlay: values of places with no "
                                                 "geometry to take them were left out (1 value)"),
              std::string::npos)
        << summary.dump();
    EXPECT_EQ(read_features(dir / ("overlay." + target)).size(), 2u);
  }
}

// Real numbers are written in the shortest text that reads back as the same number: the largest double does not
// become infinity, π keeps its last digits, 0.30000000000000004 is not 0.3; coordinates, data and style values.
TEST(KmlOutput, RealNumbersReadBackAsTheSameNumbers) {
  const char* geojson = R"json({"type":"FeatureCollection","features":[{"type":"Feature",
    "properties":{"largest":1.7976931348623157e308,"pi":3.141592653589793,"third":0.30000000000000004,"tiny":5e-324,
      "OGR_STYLE":"PEN(c:#ff0000,w:2.3333333333333335px)"},
    "geometry":{"type":"Point","coordinates":[3.141592653589793,0.30000000000000004,1234.5678901234567]}}]})json";
  for (const std::string target : {"kml", "kmz"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    geojson_to(dir.path(), geojson, target);
    const std::string text = kml_document_text(dir / ("out." + target));
    for (const char* written :
         {"<coordinates>3.141592653589793,0.30000000000000004,1234.5678901234567</coordinates>",
          "<SimpleData name=\"largest\">1.7976931348623157e+308</SimpleData>",
          "<SimpleData name=\"pi\">3.141592653589793</SimpleData>",
          "<SimpleData name=\"third\">0.30000000000000004</SimpleData>", "<SimpleData name=\"tiny\">5e-324</SimpleData>",
          "<width>2.3333333333333335</width>"}) {
      EXPECT_NE(text.find(written), std::string::npos) << written << " not in " << text;
    }
    GDALAllRegister();
    for (const char* driver : {"KML", "LIBKML"}) {
      SCOPED_TRACE(driver);
      const char* drivers[] = {driver, nullptr};
      const std::string name = target == "kmz" && std::string(driver) == "KML"
                                   ? "/vsizip/{" + (dir / "out.kmz").string() + "}/doc.kml"
                                   : (dir / ("out." + target)).string();
      GDALDatasetUniquePtr back(GDALDataset::Open(name.c_str(), GDAL_OF_VECTOR, drivers));
      ASSERT_TRUE(back);
      auto feature = std::unique_ptr<OGRFeature>(back->GetLayer(0)->GetNextFeature());
      ASSERT_TRUE(feature);
      const auto* point = feature->GetGeometryRef()->toPoint();
      EXPECT_EQ(point->getX(), 3.141592653589793);
      EXPECT_EQ(point->getY(), 0.30000000000000004);
      EXPECT_EQ(point->getZ(), 1234.5678901234567);
      if (std::string(driver) == "KML") continue;  // it gives no schema's data
      EXPECT_EQ(feature->GetFieldAsDouble("largest"), 1.7976931348623157e308);
      EXPECT_EQ(feature->GetFieldAsDouble("pi"), 3.141592653589793);
      EXPECT_EQ(feature->GetFieldAsDouble("third"), 0.30000000000000004);
    }
  }
}

// A single-precision real (a geodatabase's float field) is written as the shortest text that reads back as the
// same float: 0.1, not the 0.10000000149011612 the same number has as a double.
TEST(KmlOutput, SinglePrecisionRealsAreWrittenInTheirOwnShortestText) {
  TempDir dir;
  GDALAllRegister();
  const fs::path input = dir / "in" / "ratios.gdb";
  fs::create_directories(input.parent_path());
  {
    GDALDriver* writer = GetGDALDriverManager()->GetDriverByName("OpenFileGDB");
    ASSERT_NE(writer, nullptr);
    GDALDatasetUniquePtr gdb(writer->Create(input.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    ASSERT_TRUE(gdb);
    OGRSpatialReference wgs84;
    wgs84.SetWellKnownGeogCS("WGS84");
    OGRLayer* layer = gdb->CreateLayer("ratios", &wgs84, wkbPoint, nullptr);
    ASSERT_NE(layer, nullptr);
    OGRFieldDefn ratio("ratio", OFTReal);
    ratio.SetSubType(OFSTFloat32);
    ASSERT_EQ(layer->CreateField(&ratio), OGRERR_NONE);
    OGRFeature feature(layer->GetLayerDefn());
    feature.SetField("ratio", 0.1);
    feature.SetGeometryDirectly(new OGRPoint(116.4, 39.9));
    ASSERT_EQ(layer->CreateFeature(&feature), OGRERR_NONE);
  }
  for (const std::string target : {"kml", "kmz"}) {
    SCOPED_TRACE(target);
    const fs::path output = dir / ("out." + target);
    vec::convert(input, "filegdb", target, output, {}, nullptr);
    const std::string text = kml_document_text(output);
    for (const char* written :
         {"<SimpleField name=\"ratio\" type=\"float\"/>", "<SimpleData name=\"ratio\">0.1</SimpleData>"}) {
      EXPECT_NE(text.find(written), std::string::npos) << written << " not in " << text;
    }
    EXPECT_EQ(kml_output_problem(output), "");
  }
}

// The KML reader's parse failures come as "ERROR parsing kml FILE :REASON", the reason at times empty: the line
// says what is wrong, or that no reason was given, and never ends in a colon.
TEST(KmlInput, ParseFailuresSayWhatIsWrong) {
  {
    const vec::GdalMessages messages;
    CPLError(CE_Failure, CPLE_AppDefined, "ERROR parsing kml broken.kml :");
    EXPECT_EQ(messages.last_error(), "the KML reader could not parse it and gave no reason");
  }
  TempDir dir;
  write_file(dir / "cut.kml", R"(<?xml version="1.0"?><kml xmlns="http://www.opengis.net/kml/2.2"><Document><Placemark>)");
  std::string error;
  try {
    vec::convert(dir / "cut.kml", "kml", "geojson", dir / "out.geojson", {}, nullptr);
  } catch (const engine::EngineError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "cannot read cut.kml as KML: not valid KML: no element found on line 1 at offset 86");
}

}  // namespace
}  // namespace yelt::testing
