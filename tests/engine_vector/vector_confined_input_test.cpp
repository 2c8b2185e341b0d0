// The engine program reads a vector input's side files only from the input's
// own folder: a shapefile member or a geodatabase table that is a link to a
// file outside brings nothing of that file into the output.
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_fixtures.h"
#include "support/temp_dir.h"
#include "vector_fixtures.h"

namespace yelt::testing {
namespace {
namespace fs = std::filesystem;

// The points of the fixture, named so that any of them in an output gives
// the outside file away.
std::vector<FixtureFeature> secret_points() {
  std::vector<FixtureFeature> points = features_of_kind("point");
  for (auto& p : points) p.name = "secret-" + std::to_string(p.code);
  return points;
}

// An outside member of another count would also be caught as a mismatch if the
// checks of a .dbf against its shapes read it: they must refuse it unread.
TEST(VectorConfinedInput, AShapefileMemberLinkedOutIsRefused) {
  struct Case {
    const char* member;
    bool outside_has_a_shape_less;
  };
  for (const Case& c : {Case{".dbf", false}, Case{".shx", false}, Case{".prj", false}, Case{".cpg", false},
                        Case{".dbf", true}, Case{".shx", true}}) {
    const std::string member = c.member;
    SCOPED_TRACE(member + (c.outside_has_a_shape_less ? " of a shape less" : ""));
    TempDir dir;
    const fs::path input = write_fixture(dir / "in", "shp", features_of_kind("point"));
    std::vector<FixtureFeature> outside = secret_points();
    if (c.outside_has_a_shape_less) outside.pop_back();
    const fs::path secret = write_fixture(dir / "secret", "shp", outside);
    const fs::path linked = fs::path(input).replace_extension(member);
    ASSERT_TRUE(fs::is_regular_file(linked));
    fs::remove(linked);
    fs::create_symlink(fs::path(secret).replace_extension(member), linked);

    const std::string reason = "its source" + member + " lies outside the input's folder";
    const EngineRun run = convert(dir.path(), input, "shp", "geojson", dir / "out" / "out.geojson");
    EXPECT_FALSE(run.status.success());
    EXPECT_NE(run.stderr_text.find(reason), std::string::npos) << run.stderr_text;
    EXPECT_EQ(run.stderr_text.find("cannot be read whole"), std::string::npos) << run.stderr_text;
    EXPECT_FALSE(fs::exists(dir / "out" / "out.geojson"));

    const EngineRun probe = run_engine({"probe", "--input", input.string(), "--output", (dir / "probe.json").string()});
    EXPECT_FALSE(probe.status.success());
    EXPECT_NE(probe.stderr_text.find(reason), std::string::npos) << probe.stderr_text;
  }
}

// A probe counts the bytes of the input's own files: a side file or table
// linked out of the folder adds nothing of the file it leads to, nor does a
// geodatabase's file linked to the folder beside it.
TEST(VectorConfinedInput, AProbeCountsNoFileLinkedOut) {
  constexpr size_t kOutsideSize = 1 << 20;
  struct Case {
    const char* format;
    bool beside;  // the link climbs to the geodatabase's own parent folder
  };
  for (const Case& c : {Case{"shp", false}, Case{"filegdb", false}, Case{"filegdb", true}}) {
    SCOPED_TRACE(std::string(c.format) + (c.beside ? " beside" : " outside"));
    TempDir dir;
    const fs::path input = write_fixture(dir / "in", c.format, features_of_kind("point"));
    const fs::path linked =
        std::string(c.format) == "shp" ? fs::path(input).replace_extension(".sbn") : input / "notes.txt";
    const fs::path target = c.beside ? input.parent_path() / "beside.bin" : dir / "outside.bin";
    write_file(target, std::string(kOutsideSize, 'x'));
    fs::create_symlink(c.beside ? fs::path("..") / "beside.bin" : target, linked);

    const EngineRun probe = run_engine({"probe", "--input", input.string(), "--output", (dir / "probe.json").string()},
                                       dir / "probe.json");
    ASSERT_TRUE(probe.status.success()) << probe.stderr_text;
    EXPECT_GT(probe.result.at("size_bytes").get<uint64_t>(), 0u);
    EXPECT_LT(probe.result.at("size_bytes").get<uint64_t>(), kOutsideSize) << probe.result.dump();
  }
}

// GDAL opens a geodatabase's tables itself, by name: every one is opened
// beneath the input's folder, so tables that lead out are not there.
TEST(VectorConfinedInput, AGeodatabaseWhoseTablesLeadOutIsNotReadThroughThem) {
  TempDir dir;
  const fs::path input = write_fixture(dir / "in", "filegdb", features_of_kind("point"));
  const fs::path secret = write_fixture(dir / "secret", "filegdb", secret_points());
  for (const auto& entry : fs::directory_iterator(input)) {
    const fs::path name = entry.path().filename();
    if (!fs::exists(secret / name)) continue;
    fs::remove(entry.path());
    fs::create_symlink(secret / name, input / name);
  }
  const fs::path output = dir / "out" / "out.geojson";
  const EngineRun run = convert(dir.path(), input, "filegdb", "geojson", output);
  EXPECT_FALSE(run.status.success());
  EXPECT_FALSE(fs::exists(output) && read_file(output).find("secret-") != std::string::npos) << read_file(output);
  EXPECT_EQ(run.stderr_text.find("secret-"), std::string::npos) << run.stderr_text;
}


// A table linked out of the geodatabase is refused by name, as a shapefile's side file is, not as an input
// that holds no features.
TEST(VectorConfinedInput, AGeodatabaseTableLinkedOutIsRefusedByName) {
  TempDir dir;
  const fs::path input = write_fixture(dir / "in", "filegdb", features_of_kind("point"));
  const fs::path secret = write_fixture(dir / "secret", "filegdb", secret_points());
  const std::string table = "a00000009.gdbtable";  // the first feature class
  ASSERT_TRUE(fs::is_regular_file(secret / table));
  fs::remove(input / table);
  fs::create_symlink(secret / table, input / table);

  const std::string reason = "geodatabase source.gdb: its " + table + " lies outside the input's folder and is not read";
  const fs::path output = dir / "out" / "out.geojson";
  const EngineRun run = convert(dir.path(), input, "filegdb", "geojson", output);
  EXPECT_FALSE(run.status.success());
  EXPECT_NE(run.stderr_text.find(reason), std::string::npos) << run.stderr_text;
  EXPECT_FALSE(fs::exists(output));

  const EngineRun probe = run_engine({"probe", "--input", input.string(), "--output", (dir / "probe.json").string()});
  EXPECT_FALSE(probe.status.success());
  EXPECT_NE(probe.stderr_text.find(reason), std::string::npos) << probe.stderr_text;
}

// For an agent's job the program's own folders are shut: an input, a shapefile's side file or a geodatabase's table
// that is a hard link to one of their files is refused unread, by a line that says it is the program's own.
TEST(VectorConfinedInput, AHardLinkToTheProgramsOwnFileIsRefusedAsSuch) {
  struct Case {
    const char* format;
    const char* linked;  // beneath the input (a file input: beside it)
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"geojson", "source.geojson", "input source.geojson is one of this program's own files and is not read"},
      {"shp", "source.dbf", "shapefile source.shp: its source.dbf is one of this program's own files and is not read"},
      {"filegdb", "source.gdb/a00000009.gdbtable",
       "geodatabase source.gdb: its a00000009.gdbtable is one of this program's own files and is not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    TempDir dir;
    const fs::path input = write_fixture(dir / "in", c.format, features_of_kind("point"));
    const fs::path own = dir / "own";
    write_fixture(own, c.format, secret_points());
    ASSERT_TRUE(fs::is_regular_file(own / c.linked));
    fs::remove(dir / "in" / c.linked);
    fs::create_hard_link(own / c.linked, dir / "in" / c.linked);

    const fs::path output = dir / "out" / "out.kml";
    const EngineRun run = convert_shut(dir.path(), input, c.format, "kml", output, {own});
    EXPECT_FALSE(run.status.success());
    EXPECT_NE(run.stderr_text.find(c.reason), std::string::npos) << run.stderr_text;
    EXPECT_FALSE(fs::exists(output));

    const EngineRun probe = run_engine({"probe", "--input", input.string(), "--output", (dir / "probe.json").string(),
                                        "--program-folder", own.string()});
    EXPECT_FALSE(probe.status.success());
    EXPECT_NE(probe.stderr_text.find(c.reason), std::string::npos) << probe.stderr_text;
    EXPECT_EQ(probe.stderr_text.find("secret-"), std::string::npos) << probe.stderr_text;
  }
}

// So is an icon of a KML input: one that is a hard link to a program's own file is not packed into the KMZ, and
// the warning says it is the program's own.
TEST(VectorConfinedInput, AnIconHardLinkedToTheProgramsOwnFileIsNotPacked) {
  TempDir dir;
  const fs::path own = dir / "own";
  write_file(own / "keys.png", "secret-icon");
  const fs::path input = kml_input(dir / "in", "pins", R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document>
<Style id="pin"><IconStyle><Icon><href>own.png</href></Icon></IconStyle></Style>
<Placemark><styleUrl>#pin</styleUrl><Point><coordinates>116.4,39.9</coordinates></Point></Placemark>
</Document></kml>)", false);
  fs::create_hard_link(own / "keys.png", dir / "in" / "own.png");

  const fs::path output = dir / "out" / "out.kmz";
  const EngineRun run = convert_shut(dir.path(), input, "kml", "kmz", output, {own});
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  const json& warnings = run.result["warnings"];
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "icon own.png is one of this program's own files and was not packed into the KMZ"),
            warnings.end())
      << warnings;
  const CPLStringList entries(VSIReadDirRecursive(("/vsizip/{" + output.string() + "}").c_str()));
  std::vector<std::string> names;
  for (int i = 0; i < entries.size(); ++i) names.emplace_back(entries[i]);
  EXPECT_EQ(names, std::vector<std::string>{"doc.kml"});
}

}  // namespace
}  // namespace yelt::testing
