// A shapefile whose .dbf does not match its shapes is refused with one line
// saying so, never converted into fewer features or features without their
// attributes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <cpl_string.h>
#include <gdal_priv.h>
#include <nlohmann/json.hpp>
#include <ogrsf_frmts.h>

#include "engine_error.h"
#include "input_folder.h"
#include "support/temp_dir.h"
#include "vector_conversion.h"
#include "vector_fixtures.h"

namespace yelt::testing {
namespace {

namespace fs = std::filesystem;

struct MemberCase {
  const char* name;
  std::function<void(std::string& dbf)> damage;
  const char* reason;
};

uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
uint16_t u16_at(const std::string& bytes, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, bytes.data() + at, 2);
  return v;
}

std::vector<MemberCase> member_cases() {
  return {
      {"dbf_cut_in_half", [](std::string& dbf) { dbf.resize(u16_at(dbf, 8) + (dbf.size() - u16_at(dbf, 8)) / 2); },
       "its .dbf attribute file is cut short: it declares"},
      {"dbf_with_a_record_less",
       [](std::string& dbf) {
         const uint32_t records = u32_at(dbf, 4) - 1;
         std::memcpy(dbf.data() + 4, &records, 4);
         dbf.resize(u16_at(dbf, 8) + records * u16_at(dbf, 10));
       },
       "but its .dbf attribute file has"},
      {"dbf_header_damaged", [](std::string& dbf) { dbf[32 + 16] = static_cast<char>(dbf[32 + 16] + 7); },
       "its .dbf attribute file has a damaged header"},
      {"dbf_header_unterminated",
       [](std::string& dbf) {
         const uint16_t header = u16_at(dbf, 8);
         std::memset(dbf.data() + header - 1, 'x', 1);
       },
       "its .dbf attribute file has a damaged header"},
  };
}

void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.name; }

class ShapefileMembers : public ::testing::TestWithParam<MemberCase> {};

TEST_P(ShapefileMembers, MismatchIsRefusedNotShortened) {
  const MemberCase& c = GetParam();
  for (const std::string target : {"geojson", "kml"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    const fs::path input = write_fixture(dir / "in", "shp", features_of_kind("point"));
    const fs::path dbf = fs::path(input).replace_extension(".dbf");
    std::string bytes = read_file(dbf);
    c.damage(bytes);
    write_file(dbf, bytes);
    const fs::path output = dir / ("out." + target);
    std::string error;
    try {
      engine::vector::convert(input, "shp", target, output, {}, nullptr);
    } catch (const engine::EngineError& e) {
      error = e.what();
    }
    EXPECT_EQ(error.rfind("shapefile " + input.filename().string() + " cannot be read whole: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(output));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShapefileMembers, ::testing::ValuesIn(member_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A point shapefile whose .dbf holds `names` in `encoding`, with no .cpg and no language driver id: nothing in
// it says how its text is written.
fs::path undeclared_shapefile(const fs::path& folder, const char* encoding, const std::vector<std::string>& names) {
  GDALAllRegister();
  fs::create_directories(folder);
  const fs::path shp = folder / "places.shp";
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
  GDALDatasetUniquePtr ds(driver->Create(shp.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  const char* options[] = {"ENCODING=", nullptr};  // the bytes as given, nothing declared
  OGRLayer* layer = ds->CreateLayer("places", nullptr, wkbPoint, const_cast<char**>(options));
  OGRFieldDefn field("name", OFTString);
  field.SetWidth(40);
  EXPECT_EQ(layer->CreateField(&field), OGRERR_NONE);
  for (size_t i = 0; i < names.size(); ++i) {
    OGRFeature feature(layer->GetLayerDefn());
    char* encoded = CPLRecode(names[i].c_str(), CPL_ENC_UTF8, encoding);
    feature.SetField("name", encoded);
    CPLFree(encoded);
    OGRPoint point(116.0 + static_cast<double>(i), 39.0);
    feature.SetGeometry(&point);
    EXPECT_EQ(layer->CreateFeature(&feature), OGRERR_NONE);
  }
  ds.reset();
  std::error_code ec;
  fs::remove(folder / "places.cpg", ec);
  std::string dbf = read_file(folder / "places.dbf");
  dbf[29] = 0;
  write_file(folder / "places.dbf", dbf);
  return shp;
}

TEST(ShapefileCodePage, UndeclaredTextIsDecodedAndTheAssumptionSaid) {
  struct Case {
    const char* encoding;
    std::vector<std::string> names;
    const char* said;
  };
  // Latin-1 whose accented letters all come in pairs reads as GBK byte for byte ("Esta玢o"); Chinese beside
  // Latin letters and alone in a value is still Chinese.
  for (const Case& c : {Case{"ISO-8859-1", {"Zürich", "Besançon", "Ærø"}, "ISO-8859-1 (Latin-1)"},
                        Case{"ISO-8859-1", {"Estação", "INFORMAÇÕES", "Conceição"}, "ISO-8859-1 (Latin-1)"},
                        Case{"CP936", {"北京市", "天津", "河北省石家庄"}, "GBK (code page 936)"},
                        Case{"CP936", {"男", "A座", "B区C栋"}, "GBK (code page 936)"}}) {
    SCOPED_TRACE(c.names.front());
    TempDir dir;
    const fs::path input = undeclared_shapefile(dir / "in", c.encoding, c.names);
    const auto summary = engine::vector::convert(input, "shp", "geojson", dir / "out.geojson", {}, nullptr);
    const std::string text = read_file(dir / "out.geojson");
    const auto doc = nlohmann::json::parse(text);  // throws on text that is not UTF-8
    ASSERT_EQ(doc["features"].size(), c.names.size());
    for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(doc["features"][i]["properties"]["name"], c.names[i]);
    const std::string warnings = summary.at("warnings").dump();
    EXPECT_NE(warnings.find(std::string("it was read as ") + c.said), std::string::npos) << warnings;
  }
}

// Text that is already UTF-8 needs no code page and gets no warning.
TEST(ShapefileCodePage, UndeclaredUtf8IsKeptWithoutAWord) {
  TempDir dir;
  const fs::path input = undeclared_shapefile(dir / "in", CPL_ENC_UTF8, {"Zürich", "北京市"});
  const auto summary = engine::vector::convert(input, "shp", "geojson", dir / "out.geojson", {}, nullptr);
  const auto doc = nlohmann::json::parse(read_file(dir / "out.geojson"));
  EXPECT_EQ(doc["features"][1]["properties"]["name"], "北京市");
  EXPECT_EQ(summary.at("warnings").dump().find("code page"), std::string::npos) << summary.at("warnings").dump();
}


// A shapefile of `undeclared_shapefile` whose .cpg says `declared`, and whose .dbf holds `raw` as the text of its
// last point (bytes as they are), when given.
fs::path declared_shapefile(const fs::path& folder, const char* encoding, const std::vector<std::string>& names,
                            const std::string& declared, const std::string& raw = {}) {
  std::vector<std::string> all = names;
  if (!raw.empty()) all.push_back(std::string(raw.size(), 'x'));
  const fs::path shp = undeclared_shapefile(folder, encoding, all);
  if (!raw.empty()) {
    std::string dbf = read_file(fs::path(shp).replace_extension(".dbf"));
    dbf.replace(dbf.rfind(std::string(raw.size(), 'x')), raw.size(), raw);
    write_file(fs::path(shp).replace_extension(".dbf"), dbf);
  }
  write_file(fs::path(shp).replace_extension(".cpg"), declared);
  return shp;
}

// Common desktop GIS programs declare Windows code pages as "ANSI 1250": the text is read in that code page,
// whatever the target.
TEST(ShapefileCodePage, CodePagesDeclaredAsAnsiAreRead) {
  struct Case {
    const char* declared;
    const char* encoding;
    std::vector<std::string> names;
  };
  for (const Case& c : {Case{"ANSI 1250", "CP1250", {"Hněvošický háj", "Łódź"}},
                        Case{"ANSI 1252", "CP1252", {"Besançon", "Ærø"}},
                        Case{"ANSI 1251\r\n", "CP1251", {"Москва", "Київ"}},
                        Case{"ansi1253", "CP1253", {"Αθήνα"}},
                        Case{"ansi_1251", "CP1251", {"Москва", "Київ"}},
                        Case{"ANSI-1250", "CP1250", {"Łódź"}}}) {
    for (const std::string target : {"geojson", "kml"}) {
      SCOPED_TRACE(std::string(c.declared) + " to " + target);
      TempDir dir;
      const fs::path input = declared_shapefile(dir / "in", c.encoding, c.names, c.declared);
      const fs::path output = dir / ("out." + target);
      const auto summary = engine::vector::convert(input, "shp", target, output, {}, nullptr);
      const std::string warnings = summary.at("warnings").dump();
      EXPECT_EQ(warnings.find("U+FFFD"), std::string::npos) << warnings;
      EXPECT_EQ(warnings.find("code page"), std::string::npos) << warnings;
      const ReadBack back = read_vector_back(output);
      ASSERT_EQ(back.feature_count, static_cast<int>(c.names.size()));
      GDALDatasetUniquePtr ds(GDALDataset::Open(output.c_str(), GDAL_OF_VECTOR));
      ASSERT_TRUE(ds);
      std::vector<std::string> read;
      for (auto& feature : *ds->GetLayer(0)) read.push_back(feature->GetFieldAsString("name"));
      EXPECT_EQ(read, c.names);
    }
  }
}

// A declared code page the reader cannot read leaves the text's bytes as they are: what is not UTF-8 is written
// as U+FFFD, and the warning names the code page rather than blaming what XML cannot hold.
TEST(ShapefileCodePage, TextNoDeclaredCodePageReadsIsSaidByItsCodePage) {
  for (const std::string target : {"geojson", "kml"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    const fs::path input = declared_shapefile(dir / "in", CPL_ENC_UTF8, {"Zürich"}, "ANSI 99999", "H\xec" "j");
    const fs::path output = dir / ("out." + target);
    const auto summary = engine::vector::convert(input, "shp", target, output, {}, nullptr);
    const std::string warnings = summary.at("warnings").dump();
    EXPECT_NE(warnings.find("shapefile places.shp declares the code page ANSI 99999 (in its .cpg file), which cannot "
                            "be read; what of its text is not UTF-8 was written as U+FFFD (1 value)"),
              std::string::npos)
        << warnings;
    EXPECT_EQ(warnings.find("XML cannot hold"), std::string::npos) << warnings;
    GDALDatasetUniquePtr ds(GDALDataset::Open(output.c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(ds);
    std::vector<std::string> read;
    for (auto& feature : *ds->GetLayer(0)) read.push_back(feature->GetFieldAsString("name"));
    EXPECT_EQ(read, (std::vector<std::string>{"Zürich", "H\uFFFDj"}));
  }
}

// Bytes the declared code page has no character for are left out by the reader, and the warning names the code
// page as the .cpg declares it.
TEST(ShapefileCodePage, BytesTheDeclaredCodePageLacksAreSaidByItsCodePage) {
  TempDir dir;
  const fs::path input = declared_shapefile(dir / "in", "CP1250", {"Hněvošický háj"}, "ANSI 1250", "a\x81" "b");
  const auto summary = engine::vector::convert(input, "shp", "kml", dir / "out.kml", {}, nullptr);
  const std::string warnings = summary.at("warnings").dump();
  EXPECT_NE(warnings.find("shapefile places.shp: characters that its declared code page ANSI 1250 (in its .cpg file) "
                          "does not have were left out of its text"),
            std::string::npos)
      << warnings;
  EXPECT_EQ(warnings.find("couldn't be converted"), std::string::npos) << warnings;
}


// The checks read the side files GDAL reads: those beneath the folder held at the start of the run, never what
// the input's path names later. Here the path comes to name a copy whose members would change the outcome.
TEST(ShapefileMembers, SideFilesAreReadBeneathTheHeldFolderNotByPath) {
  struct Change {
    std::string name;
    std::function<void(const fs::path& shp)> apply;  // to the folder the path names once the run holds its own
  };
  std::vector<Change> changes;
  for (const MemberCase& c : member_cases()) {
    changes.push_back({c.name, [damage = c.damage](const fs::path& shp) {
                         const fs::path dbf = fs::path(shp).replace_extension(".dbf");
                         std::string bytes = read_file(dbf);
                         damage(bytes);
                         write_file(dbf, bytes);
                       }});
  }
  changes.push_back({"shx_missing", [](const fs::path& shp) { fs::remove(fs::path(shp).replace_extension(".shx")); }});
  changes.push_back({"shx_damaged", [](const fs::path& shp) {
                       fs::resize_file(fs::path(shp).replace_extension(".shx"), 99);
                     }});
  changes.push_back({"cpg_declared", [](const fs::path& shp) {
                       write_file(fs::path(shp).replace_extension(".cpg"), "UTF-8");
                     }});
  const std::vector<std::string> names = {"Zürich", "Besançon", "Ærø"};
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    TempDir dir;
    const fs::path input = undeclared_shapefile(dir / "in", "ISO-8859-1", names);
    engine::hold_input_folder(input, std::nullopt);
    fs::rename(dir / "in", dir / "held");
    fs::copy(dir / "held", dir / "in", fs::copy_options::recursive);
    change.apply(input);

    nlohmann::json summary;
    try {
      summary = engine::vector::convert(input, "shp", "geojson", dir / "out.geojson", {}, nullptr);
    } catch (const engine::EngineError& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    const std::string warnings = summary.at("warnings").dump();
    EXPECT_NE(warnings.find("it was read as ISO-8859-1 (Latin-1)"), std::string::npos) << warnings;
    const auto doc = nlohmann::json::parse(read_file(dir / "out.geojson"), nullptr, false);  // not UTF-8: discarded
    ASSERT_FALSE(doc.is_discarded());
    ASSERT_EQ(doc["features"].size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(doc["features"][i]["properties"]["name"], names[i]);
  }
}

}  // namespace
}  // namespace yelt::testing
