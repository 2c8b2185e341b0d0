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
};

// Every feature of the first layer, read back by GDAL's own KML readers.
std::vector<ReadFeature> read_features(const fs::path& file) {
  GDALAllRegister();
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
    out.push_back(std::move(f));
  }
  return out;
}

// The text of a .kml, or of a .kmz's doc.kml.
std::string document_text(const fs::path& file) {
  if (file.extension() == ".kml") return read_file(file);
  VSILFILE* f = VSIFOpenL(("/vsizip/" + file.string() + "/doc.kml").c_str(), "rb");
  EXPECT_NE(f, nullptr);
  std::string text;
  if (f == nullptr) return text;
  char block[4096];
  for (size_t n; (n = VSIFReadL(block, 1, sizeof block, f)) > 0;) text.append(block, n);
  VSIFCloseL(f);
  return text;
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
    const std::string text = document_text(output);
    EXPECT_NE(text.find("<TimeStamp><when>2007-01-14T21:05:02Z</when></TimeStamp>"), std::string::npos) << text;
    EXPECT_NE(text.find("<begin>2007-01-14T21:05:02Z</begin><end>2008-02-01T00:00:00Z</end>"), std::string::npos);
    EXPECT_EQ(text.find("2007/01/14"), std::string::npos) << text;
  }
}

// A KML document with a shared style, a placemark's own style, a description with markup and extended data,
// as a .kml or as the doc.kml of a .kmz.
fs::path styled_input(const fs::path& dir, bool zipped) {
  const std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document>
<Style id="red"><LineStyle><color>ff0000ff</color><width>3</width></LineStyle><PolyStyle><color>7f00ff00</color></PolyStyle></Style>
<Folder><name>places</name>
<Placemark><name>A &amp; B</name><description>first &lt;b&gt;one&lt;/b&gt;</description><styleUrl>#red</styleUrl>
<ExtendedData><Data name="kind"><value>城市</value></Data></ExtendedData>
<Point><coordinates>116.4,39.9</coordinates></Point></Placemark>
<Placemark><name>C</name><Style><LineStyle><color>ff00ff00</color><width>2</width></LineStyle></Style>
<LineString><coordinates>116.4,39.9 116.5,40.0</coordinates></LineString></Placemark>
</Folder></Document></kml>)";
  fs::create_directories(dir);
  if (!zipped) {
    write_file(dir / "styled.kml", doc);
    return dir / "styled.kml";
  }
  const fs::path kmz = dir / "styled.kmz";
  VSILFILE* f = VSIFOpenL(("/vsizip/" + kmz.string() + "/doc.kml").c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f != nullptr) {
    VSIFWriteL(doc.data(), 1, doc.size(), f);
    VSIFCloseL(f);
  }
  return kmz;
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
    const std::string text = document_text(output);
    EXPECT_NE(text.find("<Style id=\"red\"><LineStyle><color>ff0000ff</color><width>3</width></LineStyle>"
                        "<PolyStyle><color>7f00ff00</color></PolyStyle></Style>"),
              std::string::npos)
        << text;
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
