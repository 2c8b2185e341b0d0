// What a KMZ holds beside its document: the icons of a KML input packed with
// it, the files of a KMZ input named when a KML leaves them behind, and
// entries dated as a zip file dates them.
#include <gtest/gtest.h>

#include <cpl_string.h>
#include <cpl_vsi.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vector_conversion.h"
#include "vector_fixtures.h"
#include "zip_times.h"

namespace yelt::testing {
namespace {

namespace fs = std::filesystem;
namespace vec = yelt::engine::vector;

uint32_t little(const std::string& bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

// Every entry of a zip file: its name and the DOS date and time of its central record and of its local header.
struct ZipEntry {
  std::string name;
  uint32_t central_date = 0, central_time = 0, local_date = 0, local_time = 0;
};

std::vector<ZipEntry> zip_entries(const fs::path& zip) {
  const std::string bytes = read_file(zip);
  const size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(end, std::string::npos);
  if (end == std::string::npos) return {};
  std::vector<ZipEntry> out;
  size_t at = little(bytes, end + 16, 4);
  for (uint32_t n = little(bytes, end + 10, 2); n > 0; --n) {
    EXPECT_EQ(little(bytes, at, 4), 0x02014b50u);
    ZipEntry e;
    e.central_time = little(bytes, at + 12, 2);
    e.central_date = little(bytes, at + 14, 2);
    const size_t local = little(bytes, at + 42, 4);
    e.local_time = little(bytes, local + 10, 2);
    e.local_date = little(bytes, local + 12, 2);
    e.name = bytes.substr(at + 46, little(bytes, at + 28, 2));
    out.push_back(e);
    at += 46 + little(bytes, at + 28, 2) + little(bytes, at + 30, 2) + little(bytes, at + 32, 2);
  }
  return out;
}

std::string zipped_file(const fs::path& zip, const std::string& name) {
  VSILFILE* f = VSIFOpenL(("/vsizip/{" + zip.string() + "}/" + name).c_str(), "rb");
  if (f == nullptr) return "(missing)";
  std::string out;
  char block[4096];
  for (size_t n; (n = VSIFReadL(block, 1, sizeof block, f)) > 0;) out.append(block, n);
  VSIFCloseL(f);
  return out;
}

// A KMZ's entries carry the date and time they were written (month 0 is no DOS date), in both of the records
// that give them.
TEST(KmzArchive, EntriesCarryTheTimeOfWriting) {
  TempDir dir;
  write_file(dir / "in" / "icons" / "pin.png", "icon bytes");
  const fs::path input = kml_input(dir / "in", "pins", R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document>
<Style id="pin"><IconStyle><Icon><href>icons/pin.png</href></Icon></IconStyle></Style>
<Placemark><styleUrl>#pin</styleUrl><Point><coordinates>116.4,39.9</coordinates></Point></Placemark>
</Document></kml>)", false);
  const std::time_t before = std::time(nullptr);
  vec::convert(input, "kml", "kmz", dir / "out.kmz", {}, nullptr);
  const std::time_t after = std::time(nullptr);
  const auto entries = zip_entries(dir / "out.kmz");
  ASSERT_EQ(entries.size(), 2u);
  const auto dos_date = [](std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return static_cast<uint32_t>((local.tm_year + 1900 - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  };
  for (const ZipEntry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(e.central_date == dos_date(before) || e.central_date == dos_date(after)) << e.central_date;
    EXPECT_EQ(e.local_date, e.central_date);
    EXPECT_EQ(e.local_time, e.central_time);
    const uint32_t month = e.central_date >> 5 & 0xf;
    EXPECT_GE(month, 1u);
    EXPECT_LE(month, 12u);
    EXPECT_LT(e.central_time >> 11, 24u);
  }
  EXPECT_EQ(kml_output_problem(dir / "out.kmz"), "");
}

// DOS times count seconds in two-second units, in the five bits beneath the minutes: 13:45:59 is written as
// 13:45:58, and no second spills into the minutes.
TEST(KmzArchive, EntryTimesCountSecondsInTwoSecondUnits) {
  TempDir dir;
  const fs::path input = kml_input(dir / "in", "pins", R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document>
<Placemark><Point><coordinates>116.4,39.9</coordinates></Point></Placemark>
</Document></kml>)", false);
  const fs::path kmz = dir / "out.kmz";
  vec::convert(input, "kml", "kmz", kmz, {}, nullptr);
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 7;
  when.tm_hour = 13;
  when.tm_min = 45;
  when.tm_sec = 59;
  when.tm_isdst = -1;
  vec::stamp_zip_entries(kmz, std::mktime(&when));
  const auto entries = zip_entries(kmz);
  ASSERT_FALSE(entries.empty());
  for (const ZipEntry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.central_time, 13u << 11 | 45u << 5 | 29u);
    EXPECT_EQ(e.local_time, e.central_time);
    EXPECT_EQ(e.central_date, (2026u - 1980u) << 9 | 3u << 5 | 7u);
    EXPECT_EQ(e.local_date, e.central_date);
  }
  EXPECT_EQ(kml_output_problem(kmz), "");
}

// A KML input's icons are packed into the KMZ under the paths its styles name them by (shared styles and a place's
// own, a name written with %20), once when named two ways; an icon outside the input's folder (a drive letter
// names another machine's disk) or not there is named in a warning, and a URL stays as it is.
TEST(KmzArchive, IconsOfAKmlInputArePackedWithIt) {
  TempDir dir;
  write_file(dir / "in" / "icons" / "pin red.png", "red pin");
  write_file(dir / "in" / "icons" / "own.png", "own icon");
  write_file(dir / "in" / "list.png", "list icon");
  write_file(dir / "outside.png", "not the input's");
  const fs::path input = kml_input(dir / "in", "pins", R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document>
<Style id="pin"><IconStyle><Icon><href>icons/pin%20red.png</href></Icon></IconStyle>
<ListStyle><ItemIcon><href>./list.png</href></ItemIcon></ListStyle></Style>
<Style id="far"><IconStyle><Icon><href>../outside.png</href></Icon></IconStyle></Style>
<Style id="list-again"><IconStyle><Icon><href>list.png</href></Icon></IconStyle></Style>
<Style id="drive"><IconStyle><Icon><href>C:\icons\pin.png</href></Icon></IconStyle></Style>
<Style id="web"><IconStyle><Icon><href>https://maps.example.org/pin.png</href></Icon></IconStyle></Style>
<Style id="gone"><IconStyle><Icon><href>icons/missing.png</href></Icon></IconStyle></Style>
<Placemark><styleUrl>#pin</styleUrl><Point><coordinates>116.4,39.9</coordinates></Point></Placemark>
<Placemark><Style><IconStyle><Icon><href>icons/own.png</href></Icon></IconStyle></Style>
<Point><coordinates>116.5,39.9</coordinates></Point></Placemark>
<Placemark><styleUrl>#far</styleUrl><Point><coordinates>116.6,39.9</coordinates></Point></Placemark>
</Document></kml>)", false);
  const auto summary = vec::convert(input, "kml", "kmz", dir / "out.kmz", {}, nullptr);
  const fs::path kmz = dir / "out.kmz";
  EXPECT_EQ(kml_output_problem(kmz), "");
  std::vector<std::string> names;
  for (const ZipEntry& e : zip_entries(kmz)) names.push_back(e.name);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "doc.kml");  // readers take the first document
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"doc.kml", "icons/own.png", "icons/pin red.png", "list.png"}));
  EXPECT_EQ(zipped_file(kmz, "icons/pin red.png"), "red pin");
  EXPECT_EQ(zipped_file(kmz, "icons/own.png"), "own icon");
  EXPECT_EQ(zipped_file(kmz, "list.png"), "list icon");
  const std::string text = kml_document_text(kmz);
  for (const char* href : {"<href>icons/pin%20red.png</href>", "<href>icons/own.png</href>",
                           "<href>https://maps.example.org/pin.png</href>"}) {
    EXPECT_NE(text.find(href), std::string::npos) << href << " not in " << text;
  }
  const std::string warnings = summary.at("warnings").dump();
  EXPECT_NE(warnings.find("icon ../outside.png lies outside the input's folder and was not packed into the KMZ"),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("icon icons/missing.png was not found beside the input and was not packed into the KMZ"),
            std::string::npos)
      << warnings;
  EXPECT_EQ(warnings.find("maps.example.org"), std::string::npos) << warnings;
  EXPECT_NE(std::find(summary.at("warnings").begin(), summary.at("warnings").end(),
                      "icon C:\\icons\\pin.png lies outside the input's folder and was not packed into the KMZ"),
            summary.at("warnings").end())
      << warnings;
}

// A KML holds no files: those a KMZ input packs beside its document are named as left behind.
TEST(KmzArchive, FilesOfAKmzInputLeftBehindByAKmlAreNamed) {
  TempDir dir;
  const fs::path input = kml_input(dir / "in", "pins", R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document>
<Style id="pin"><IconStyle><Icon><href>files/pin.png</href></Icon></IconStyle></Style>
<Placemark><styleUrl>#pin</styleUrl><description>&lt;img src="files/photo.jpg"&gt;</description>
<Point><coordinates>116.4,39.9</coordinates></Point></Placemark>
</Document></kml>)", true);
  for (const char* name : {"files/pin.png", "files/photo.jpg"}) {
    VSILFILE* f = VSIFOpenL(("/vsizip/{" + input.string() + "}/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    VSIFWriteL("x", 1, 1, f);
    VSIFCloseL(f);
  }
  const auto summary = vec::convert(input, "kmz", "kml", dir / "out.kml", {}, nullptr);
  EXPECT_EQ(kml_output_problem(dir / "out.kml"), "");
  const std::string warnings = summary.at("warnings").dump();
  EXPECT_NE(warnings.find("the files packed in pins.kmz beside its document were left behind, as a KML holds none: "),
            std::string::npos)
      << warnings;
  for (const char* name : {"files/pin.png", "files/photo.jpg"}) {
    EXPECT_NE(warnings.find(name), std::string::npos) << name << " not in " << warnings;
  }
}

}  // namespace
}  // namespace yelt::testing
