/*
 * Exercises the checks the host applies to an engine's output: which format names count as single
 * files, as glTF or as previewable, what output_is_valid accepts per format, and what
 * measure_output counts or refuses. Each test builds its files in a TempDir and calls the
 * functions directly, with no engine or job store. output_is_valid decides whether an output has
 * the shape its format needs and follows links; measure_output walks the output, sums bytes and
 * tile files, and refuses links, empty outputs and paths it cannot inspect.
 */
#include "jobs/artifacts/output_validation.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace yelt {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Names match regardless of case, but a leading or trailing space makes them fail; folder formats
// such as 3dtiles are not file formats.
TEST(OutputFormats, FileFormatsAndPreviewAreCaseInsensitiveWithoutTrimming) {
  for (const char* f : {"glb", "GLTF", "Shp", "geojson", "kml", "KMZ", "udb", "udbx", "docx"}) {
    EXPECT_TRUE(is_file_output_format(f)) << f;
  }
  for (const char* f : {"", "3dtiles", " glb", "glb ", "obj", "cesium-terrain"}) {
    EXPECT_FALSE(is_file_output_format(f)) << f;
  }
  EXPECT_TRUE(is_gltf_format("GlTf"));
  EXPECT_FALSE(is_gltf_format("gltf2"));
  EXPECT_TRUE(is_previewable_format("3DTiles"));
  EXPECT_FALSE(is_previewable_format("shp"));
}

// Buffer content; only that the file exists matters.
const std::string kBin = "\x01\x02";

// The uri is pasted unescaped into the JSON text, so the C++ literal "sub\\\\y.bin" is the JSON
// string for sub\y.bin with one backslash.
std::string gltf_with_uri(const std::string& uri) {
  return R"({"asset":{"version":"2.0"},"buffers":[{"uri":")" + uri + R"("}]})";
}

TEST(OutputIsValid, GltfDocumentRules) {
  struct Case {
    const char* name;
    std::string document;
    bool valid;
  };
  // A buffer uri must resolve to an existing file inside the document's folder; data: uris pass
  // unread, but only in lower case.
  const std::vector<Case> cases = {
      {"beside", gltf_with_uri("x.bin"), true},
      {"dot prefix", gltf_with_uri("./x.bin"), true},
      {"doubled separator", gltf_with_uri("sub//y.bin"), true},
      {"backslash separator", gltf_with_uri("sub\\\\y.bin"), true},
      {"data uri payload not examined", gltf_with_uri("data:garbage"), true},
      {"upper-case DATA is a file name", gltf_with_uri("DATA:x"), false},
      {"parent", gltf_with_uri("../x.bin"), false},
      {"absolute", gltf_with_uri("/x.bin"), false},
      {"drive prefix", gltf_with_uri("C:x.bin"), false},
      {"parent inside", gltf_with_uri("sub/../x.bin"), false},
      {"percent is literal, missing", gltf_with_uri("x%20y.bin"), false},
      {"missing file", gltf_with_uri("nope.bin"), false},
      {"number version", R"({"asset":{"version":2.0},"buffers":[{"uri":"x.bin"}]})", false},
      {"long version", R"({"asset":{"version":"2.0.0"},"buffers":[{"uri":"x.bin"}]})", false},
      {"no buffers", R"({"asset":{"version":"2.0"}})", false},
      {"empty buffers", R"({"asset":{"version":"2.0"},"buffers":[]})", false},
      {"buffer without uri", R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":2}]})", false},
      {"second buffer bad", R"({"asset":{"version":"2.0"},"buffers":[{"uri":"x.bin"},{"uri":"../x.bin"}]})", false},
      {"not json", "{", false},
      {"not an object", "[1]", false},
  };
  TempDir dir;
  write_file(dir / "m/x.bin", kBin);
  write_file(dir / "m/sub/y.bin", kBin);
  write_file(dir / "x.bin", kBin);  // ../x.bin exists but must still be refused
  // Only a longer name exists, so x%20y.bin is looked up literally and found missing.
  write_file(dir / "m/x%20y.bin.other", kBin);
  for (const auto& c : cases) {
    write_file(dir / "m/scene.gltf", c.document);
    EXPECT_EQ(output_is_valid((dir / "m/scene.gltf").string(), "gltf"), c.valid) << c.name;
  }
  // Once a file named literally x%20y.bin exists, the same uri resolves.
  write_file(dir / "m/x%20y.bin", kBin);
  write_file(dir / "m/scene.gltf", gltf_with_uri("x%20y.bin"));
  EXPECT_TRUE(output_is_valid((dir / "m/scene.gltf").string(), "GLTF"));
  // A missing glTF document is invalid.
  EXPECT_FALSE(output_is_valid((dir / "m/missing.gltf").string(), "gltf"));
}

TEST(OutputIsValid, ShapefileNeedsShxAndDbfOnly) {
  TempDir dir;
  write_file(dir / "a.shp", "s");
  write_file(dir / "a.dbf", "d");
  EXPECT_FALSE(output_is_valid((dir / "a.shp").string(), "shp")) << "no shx";
  write_file(dir / "a.shx", "x");
  EXPECT_TRUE(output_is_valid((dir / "a.shp").string(), "shp")) << "prj is optional";
  // Any other name of the output is checked through its .shp sibling.
  EXPECT_TRUE(output_is_valid((dir / "a.zip").string(), "SHP"));
  // An upper-case main file with its side files in either case.
  write_file(dir / "B.SHP", "s");
  write_file(dir / "B.SHX", "x");
  write_file(dir / "B.dbf", "d");
  EXPECT_TRUE(output_is_valid((dir / "B.SHP").string(), "shp"));
  // Without B.SHX the B.SHP output fails even though a.shx exists beside it.
  fs::remove(dir / "B.SHX");
  EXPECT_FALSE(output_is_valid((dir / "B.SHP").string(), "shp"));
}

TEST(OutputIsValid, SingleFilesAndDirectories) {
  TempDir dir;
  write_file(dir / "model.glb", "g");
  EXPECT_TRUE(output_is_valid((dir / "model.glb").string(), "glb"));
  EXPECT_FALSE(output_is_valid(dir.path().string(), "glb")) << "a folder is not a file";
  // measure_output below refuses the same kind of link.
  fs::create_symlink("model.glb", dir / "link.glb");
  EXPECT_TRUE(output_is_valid((dir / "link.glb").string(), "glb")) << "links are followed here";

  write_file(dir / "tiles/tileset.json", "{}");
  EXPECT_TRUE(output_is_valid((dir / "tiles").string(), "3dtiles"));
  EXPECT_FALSE(output_is_valid((dir / "tiles").string(), "cesium-terrain")) << "terrain needs layer.json";
  write_file(dir / "tiles/layer.json", "{}");
  EXPECT_TRUE(output_is_valid((dir / "tiles").string(), "Cesium-Terrain"));
  EXPECT_TRUE(output_is_valid((dir / "tiles").string(), "3dtiles")) << "both files present";
  // A single file is not a 3D Tiles folder.
  EXPECT_FALSE(output_is_valid((dir / "model.glb").string(), "3dtiles"));
  EXPECT_FALSE(output_is_valid((dir / "nothing").string(), "3dtiles"));
}

TEST(MeasureOutput, CountsBytesAndTileContent) {
  TempDir dir;
  // Bytes are 5 + 3 + 1 + 1 + 2 = 12 over all files; tile content is TILE.B3DM and b.pnts, 2
  // files, while .glb and readme.txt count only toward bytes.
  write_file(dir / "t/tileset.json", "12345");
  write_file(dir / "t/a/TILE.B3DM", "123");
  write_file(dir / "t/a/b.pnts", "1");
  write_file(dir / "t/a/.glb", "1");  // a dot name has no extension
  write_file(dir / "t/a/readme.txt", "12");
  auto totals = measure_output((dir / "t").string());
  ASSERT_TRUE(totals) << totals.error();
  EXPECT_EQ(totals->size_bytes, 12u);
  EXPECT_EQ(totals->tile_count, 2u);

  write_file(dir / "only/tileset.json", "{}");
  totals = measure_output((dir / "only").string());
  ASSERT_TRUE(totals);
  // A tileset without tile files still measures; zero tiles turns into a failure only at the job's
  // own check.
  EXPECT_EQ(totals->tile_count, 0u);
}

TEST(MeasureOutput, RefusesLinksAndEmptyOutputs) {
  TempDir dir;
  write_file(dir / "real.glb", "abc");
  fs::create_symlink("real.glb", dir / "link.glb");
  // A link is refused even at the top, though output_is_valid follows it.
  auto r = measure_output((dir / "link.glb").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "artifact must not contain symbolic links: " + (dir / "link.glb").string());

  write_file(dir / "t/tileset.json", "{}");
  // A link inside the folder is refused under its own path, wherever it points.
  fs::create_symlink("/etc", dir / "t/escape");
  r = measure_output((dir / "t").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "artifact must not contain symbolic links: " + (dir / "t/escape").string());

  // A folder whose only file is empty, beside an empty folder, totals zero bytes and is refused
  // under the folder's path.
  write_file(dir / "e/tileset.json", "");
  fs::create_directories(dir / "e/empty");
  r = measure_output((dir / "e").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "artifact is empty: " + (dir / "e").string());

  r = measure_output((dir / "missing").string());
  ASSERT_FALSE(r);
  // A path that cannot be inspected gives "inspect artifact", the path and a colon, then the
  // system's reason, which is not compared.
  EXPECT_EQ(r.error().rfind("inspect artifact " + (dir / "missing").string() + ": ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace yelt
