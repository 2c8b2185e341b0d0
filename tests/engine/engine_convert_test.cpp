// Real conversions of generated mesh inputs: outputs pass the Khronos
// validator and the host's own checks, keep their counts and carry their
// textures inside; tile sets have sound bounds and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>

#include "common/engine_files.h"
#include "engine/engine_fixtures.h"
#include "engine_vector/vector_fixtures.h"
#include "jobs/artifacts/output_validation.h"
#include "support/temp_dir.h"

namespace yelt::testing {
namespace {
namespace fs = std::filesystem;

// One generated input. make writes the file into the folder it is given and answers its path.
// format is passed as the request's source format. textured means the converted output must carry
// exactly one embedded image used as a base colour, as expect_self_contained and the texture
// counts in OutputIsValidComplete check.
struct MeshInput {
  const char* name;
  const char* format;
  std::function<fs::path(const fs::path&)> make;
  bool textured;
};

// Test names and failure lines show the case by its name.
void PrintTo(const MeshInput& c, std::ostream* os) { *os << c.name; }

// Six inputs, each turned into a glb and a gltf by the suite below. The two Assimp cases first
// write the hierarchy glTF under src and then re-export it. That tries the same four-node scene
// again as an Assimp-made glb and as an ASCII FBX; the exporter ids glb2 and fbxa pick the format.
std::vector<MeshInput> mesh_inputs() {
  return {
      {"textured_obj", "obj", [](const fs::path& d) { return write_textured_obj(d); }, true},
      {"hierarchy_gltf", "gltf", [](const fs::path& d) { return write_hierarchy_gltf(d); }, false},
      // As deep as a hierarchy may be.
      {"nested_glb", "glb", [](const fs::path& d) { return write_nested_gltf(d, 1000, true); }, false},
      {"hierarchy_glb", "glb",
       [](const fs::path& d) { return export_with_assimp(write_hierarchy_gltf(d / "src"), d / "hierarchy.glb", "glb2"); },
       false},
      {"hierarchy_fbx", "fbx",
       [](const fs::path& d) { return export_with_assimp(write_hierarchy_gltf(d / "src"), d / "hierarchy.fbx", "fbxa"); },
       false},
      // A glb whose image travels inside its binary chunk.
      {"textured_glb", "glb",
       [](const fs::path& d) { return write_textured_glb(d); }, true},
  };
}

// Runs the node validator script on the file. A null or non-object report (the script could not
// run, or printed no JSON) fails the ASSERT, which returns from this helper only, and the caller's
// test goes on. Errors and warnings must both be zero, and the messages are dumped so a failure
// shows what the validator found.
void expect_validator_clean(const fs::path& file) {
  const json report = validate_gltf(file);
  ASSERT_TRUE(report.is_object()) << file;
  EXPECT_EQ(report["issues"]["numErrors"], 0) << file << ": " << report["issues"]["messages"].dump();
  EXPECT_EQ(report["issues"]["numWarnings"], 0) << file << ": " << report["issues"]["messages"].dump();
}

// Every image lives in the binary buffer, and the buffer is inside the file.
void expect_self_contained(const json& doc, bool textured) {
  // glb_json answers a null value when the file lacks the glb header, so this stops the check on
  // an unreadable output.
  ASSERT_TRUE(doc.is_object());
  for (const auto& buffer : doc["buffers"]) {
    // Buffers without a uri pass; in a glb that is the binary chunk. A uri must start with data:,
    // since rfind from position 0 only matches a prefix, so any external file path fails.
    if (buffer.contains("uri")) {
      EXPECT_EQ(buffer["uri"].get<std::string>().rfind("data:", 0), 0u);
    }
  }
  // Untextured inputs need only the buffer check.
  if (!textured) return;
  ASSERT_TRUE(doc.contains("images"));
  for (const auto& image : doc["images"]) {
    // Each image must point at a buffer view, neither a file nor a data URI, and must be a PNG.
    EXPECT_FALSE(image.contains("uri")) << image;
    EXPECT_TRUE(image.contains("bufferView"));
    EXPECT_EQ(image["mimeType"], "image/png");
  }
  // At least one material must use a base colour texture; |= keeps true once any material has one.
  bool uses_texture = false;
  for (const auto& material : doc["materials"]) uses_texture |= material["pbrMetallicRoughness"].contains("baseColorTexture");
  EXPECT_TRUE(uses_texture);
}

// Answers the last line of the progress file as JSON, ignoring trailing newlines. E.g. for
// "a\nb\n\n", end is 2 at b and start is the newline at 1, so the substring is just b. With a
// single line and no newline before it, start is npos and the substring begins at 0.
json progress_last_line(const fs::path& folder) {
  const std::string text = read_file(folder / engine_files::kProgress);
  const auto end = text.find_last_not_of('\n');
  const auto start = text.rfind('\n', end);
  return json::parse(text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1)));
}

// Each test gets one mesh input paired with one glTF target, glb or gltf.
class EngineMeshToGltf : public ::testing::TestWithParam<std::tuple<MeshInput, std::string>> {};

// Converts the input and checks the output from every side: engine status and silence, the host's
// validity check and size measure, the validator, self-containment, counts read back with Assimp,
// the result record and the progress file.
TEST_P(EngineMeshToGltf, OutputIsValidComplete) {
  const auto& [input_kind, target] = GetParam();
  TempDir dir;
  const fs::path input = input_kind.make(dir / "in");
  // The input is read back before converting, so counts are compared with what Assimp sees in it.
  const SceneFacts before = read_back(input);
  // A glTF output is named as the user asked, extension or not.
  const fs::path output = dir / "attempt" / (target == "glb" ? "artifact.glb" : "scene");
  // convert writes request.json and result.json in the temp folder root, apart from the attempt
  // folder that holds the output.
  const EngineRun run = convert(dir.path(), input, input_kind.format, target, output);

  // Stops the test on failure and prints the status and stderr; nothing after this has an output
  // to check.
  ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.stderr_text;
  // Success alone is not enough: a clean run prints nothing on stderr.
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_TRUE(output_is_valid(output.string(), target));
  // measure_output answers a value or an error; its size is compared with the result record below.
  auto measured = measure_output(output.string());
  ASSERT_TRUE(measured) << measured.error();
  expect_validator_clean(output);

  // A glb carries its JSON in the first chunk; a gltf output is plain JSON text.
  const json doc = target == "glb" ? glb_json(output) : json::parse(read_file(output));
  expect_self_contained(doc, input_kind.textured);
  const SceneFacts after = read_back(output);
  // Triangle and node counts must survive conversion; the expected texture count is fixed by the
  // case.
  EXPECT_EQ(after.triangles, before.triangles);
  EXPECT_EQ(after.nodes, before.nodes) << "the node hierarchy is kept";
  EXPECT_EQ(after.embedded_textures, input_kind.textured ? 1u : 0u);

  const json& result = run.result;
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["size_bytes"], measured->size_bytes);
  EXPECT_EQ(result["src_format"], input_kind.format);
  EXPECT_EQ(result["dst_format"], target);
  EXPECT_EQ(result["texture_count"], input_kind.textured ? 1 : 0);
  // The reported node count is matched against the read-back output, not the input.
  EXPECT_EQ(result["node_count"], after.nodes);
  // A missing warnings field reads as null here and fails, as does any warning.
  EXPECT_EQ(result["warnings"], json::array());
  // The progress file lies beside the output in its parent folder; its last line must be exactly
  // percent 100 with message done.
  EXPECT_EQ(progress_last_line(output.parent_path()), json({{"percent", 100}, {"message", "done"}}));
  // Any entry whose name starts with a dot left in the output folder fails this.
  EXPECT_EQ(hidden_entries(output.parent_path()), std::vector<std::string>{});
}

// Combine gives six inputs by two targets, twelve tests. The name generator joins the case name
// and the target, e.g. textured_obj_to_glb; gtest accepts only letters, digits and underscores
// there, so case names use underscores.
INSTANTIATE_TEST_SUITE_P(Inputs, EngineMeshToGltf,
                         ::testing::Combine(::testing::ValuesIn(mesh_inputs()), ::testing::Values("glb", "gltf")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_to_" + std::get<1>(info.param);
                         });

// A glb panel is converted to glb. Positions and TEXCOORD_0 are read by accessor index from the
// output's binary chunk, and vertex i of one is paired with vertex i of the other. The engine may
// therefore reorder vertices only if it reorders both together.
TEST(EngineGltf, TextureCoordinatesLandWhereTheInputPutThem) {
  TempDir dir;
  const fs::path output = dir / "out" / "artifact.glb";
  ASSERT_TRUE(convert(dir.path(), write_textured_glb(dir / "in"), "glb", "glb", output).status.success());
  const json doc = glb_json(output);
  const json& attributes = doc["meshes"][0]["primitives"][0]["attributes"];
  const auto positions = glb_accessor_values(output, attributes["POSITION"]);
  const auto uvs = glb_accessor_values(output, attributes["TEXCOORD_0"]);
  // Three floats per position and two per uv: the vertex counts must agree before the pairing
  // below.
  ASSERT_EQ(positions.size() / 3, uvs.size() / 2);
  // The input maps its corners (x, y) to (x, 1 - y).
  for (size_t v = 0; v < uvs.size() / 2; ++v) {
    // E.g. the corner at (1, 0) must carry uv (1, 1): u equals x, and v is 1 - 0.
    EXPECT_FLOAT_EQ(uvs[v * 2], positions[v * 3]) << v;
    EXPECT_FLOAT_EQ(uvs[v * 2 + 1], 1 - positions[v * 3 + 1]) << v;
  }
}

// A grid of 50 by 50 quads triangulates to 2 * 50 * 50 = 5000 triangles. Its 51 * 51 = 2601 grid
// points must each be written once and shared between the faces through indices.
TEST(EngineGltf, FaceByFaceVerticesAreWrittenIndexed) {
  TempDir dir;
  const EngineRun run = convert(dir.path(), write_grid_obj(dir / "in", 50), "obj", "glb", dir / "out" / "artifact.glb");
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  EXPECT_EQ(run.result["triangle_count"], 2 * 50 * 50);
  EXPECT_EQ(run.result["vertex_count"], 51 * 51) << "each grid corner once";
  expect_validator_clean(dir / "out" / "artifact.glb");
}

// ---- 3D Tiles ----

struct TileWalk {
  // Totals summed over the whole tree by walk_tile: triangles as Assimp reads them from every
  // content, and the number of tiles that carry content.
  uint64_t triangles = 0;
  uint64_t contents = 0;
};

// A box is twelve numbers: the centre, then three half-axis vectors. Only entries 3, 7 and 11 are
// read, the x of the first axis, the y of the second and the z of the third. The answer is min x,
// y, z then max x, y, z. E.g. [0,0,0, 2,0,0, 0,3,0, 0,0,4] gives {-2, -3, -4, 2, 3, 4}.
std::array<double, 6> box_bounds(const json& box) {
  // Axis-aligned boxes only: centre ± half axes.
  return {box[0].get<double>() - box[3].get<double>(), box[1].get<double>() - box[7].get<double>(),
          box[2].get<double>() - box[11].get<double>(), box[0].get<double>() + box[3].get<double>(),
          box[1].get<double>() + box[7].get<double>(), box[2].get<double>() + box[11].get<double>()};
}

bool inside(const std::array<double, 6>& inner, const std::array<double, 6>& outer) {
  // The slack absorbs rounding between float accessor bounds in the content and the double numbers
  // of the tile boxes.
  constexpr double kSlack = 1e-4;
  for (int a = 0; a < 3; ++a) {
    if (inner[a] < outer[a] - kSlack || inner[a + 3] > outer[a + 3] + kSlack) return false;
  }
  return true;
}

// Checks one tile and its subtree: contents valid and inside their box,
// children inside their parent, errors never growing downwards, leaves 0.
void walk_tile(const fs::path& root, const json& tile, TileWalk& walk) {
  // Only box volumes are handled. A region or sphere stops this subtree's check, since ASSERT
  // returns from this call only and the walk goes on with the siblings.
  ASSERT_TRUE(tile["boundingVolume"].contains("box"));
  const auto bounds = box_bounds(tile["boundingVolume"]["box"]);
  const double error = tile["geometricError"].get<double>();
  EXPECT_GE(error, 0);
  if (tile.contains("content")) {
    // Content uris are relative to the tileset folder.
    const fs::path content = root / tile["content"]["uri"].get<std::string>();
    ASSERT_TRUE(fs::is_regular_file(content)) << content;
    expect_validator_clean(content);
    const json doc = glb_json(content);
    const SceneFacts facts = read_back(content);
    // Triangles are counted through Assimp, so a mesh placed by several nodes counts once per
    // placement.
    walk.triangles += facts.triangles;
    ++walk.contents;
    for (const auto& mesh : doc["meshes"]) {
      for (const auto& primitive : mesh["primitives"]) {
        // Bounds come from the POSITION accessor's min and max, not from the vertices, and no node
        // transform inside the content is applied. Negating z swaps its ends, so the frame's lower
        // y is minus the content's max z.
        const json& acc = doc["accessors"][primitive["attributes"]["POSITION"].get<int>()];
        // Content is y up; the tile frame is z up: (x, y, z) shows as (x, -z, y).
        const std::array<double, 6> content_bounds = {acc["min"][0], -acc["max"][2].get<double>(), acc["min"][1],
                                                      acc["max"][0], -acc["min"][2].get<double>(), acc["max"][1]};
        EXPECT_TRUE(inside(content_bounds, bounds)) << content;
      }
    }
  }
  // A tile without children is a leaf: its error must be 0 and it must carry content.
  if (!tile.contains("children")) {
    EXPECT_EQ(error, 0) << "a leaf refines into nothing";
    EXPECT_TRUE(tile.contains("content"));
    return;
  }
  for (const auto& child : tile["children"]) {
    // Both child checks use the parent's bounds and error computed above, before descending into
    // the child.
    EXPECT_TRUE(inside(box_bounds(child["boundingVolume"]["box"]), bounds));
    EXPECT_LE(child["geometricError"].get<double>(), error);
    walk_tile(root, child, walk);
  }
}

// Checks the tileset as a whole, then walks it from the root. EXPECT is used here rather than
// ASSERT, so a bad header still lets the walk report its own failures. The returned totals let
// callers compare triangle and tile counts with the result record.
TileWalk check_tileset(const fs::path& output) {
  EXPECT_TRUE(output_is_valid(output.string(), "3dtiles"));
  const json tileset = json::parse(read_file(output / "tileset.json"));
  EXPECT_EQ(tileset["asset"]["version"], "1.1");
  EXPECT_GE(tileset["geometricError"].get<double>(), tileset["root"]["geometricError"].get<double>());
  EXPECT_TRUE(tileset["root"]["refine"] == "ADD" || tileset["root"]["refine"] == "REPLACE");
  TileWalk walk;
  walk_tile(output, tileset["root"], walk);
  return walk;
}

TEST(EngineTiles, TexturedObjBecomesAnchoredTileset) {
  TempDir dir;
  const fs::path input = write_textured_obj(dir / "in");
  const fs::path output = dir / "attempt" / "artifact";
  const EngineRun run = convert(dir.path(), input, "obj", "3dtiles", output,
                                {{"anchor_lon", 116.391}, {"anchor_lat", 39.907}, {"anchor_alt", 50}});
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  const TileWalk walk = check_tileset(output);
  EXPECT_EQ(walk.triangles, 12u);
  EXPECT_EQ(walk.contents, 1u);
  EXPECT_EQ(run.result["tile_count"], 1);
  auto measured = measure_output(output.string());
  ASSERT_TRUE(measured);
  EXPECT_EQ(run.result["tile_count"], measured->tile_count);

  // The content keeps its texture inside.
  const json tileset = json::parse(read_file(output / "tileset.json"));
  expect_self_contained(glb_json(output / tileset["root"]["content"]["uri"].get<std::string>()), true);

  // The root frame stands at the anchor: its origin is the anchor's earth-fixed
  // position and its third axis points up there.
  const json& m = tileset["root"]["transform"];
  // 3D Tiles stores the 4x4 matrix column by column. Entries 12 to 14 are therefore the
  // translation, the frame's origin, and entry 10 is the z part of the third axis.
  ASSERT_EQ(m.size(), 16u);
  const double x = m[12], y = m[13], z = m[14];
  constexpr double kDeg = 3.14159265358979323846 / 180;
  // The origin's longitude is atan2 of its earth-fixed y and x.
  EXPECT_NEAR(std::atan2(y, x) / kDeg, 116.391, 1e-9);
  // An up axis at latitude φ has z part sin φ, here about 0.64.
  EXPECT_NEAR(m[10].get<double>(), std::sin(39.907 * kDeg), 1e-12);
  // The ellipsoid's equatorial radius and squared eccentricity. n is its prime vertical radius at
  // the anchor latitude, and the earth-fixed z of a point at height h is (n (1 - e2) + h) sin φ,
  // here with h = 50.
  const double a = 6378137.0, e2 = 0.00669437999014;
  const double n = a / std::sqrt(1 - e2 * std::pow(std::sin(39.907 * kDeg), 2));
  EXPECT_NEAR(z, (n * (1 - e2) + 50) * std::sin(39.907 * kDeg), 1e-6);
  // The anchor height is echoed in the result record.
  EXPECT_EQ(run.result["anchor"]["height"], 50.0);
}

// Every one of the triangles must land in some content, and more than one content tile must hold
// them.
TEST(EngineTiles, LargeMeshIsSplitIntoSeveralTiles) {
  TempDir dir;
  const fs::path input = write_grid_obj(dir / "in", 230);  // 105,800 triangles
  const fs::path output = dir / "attempt" / "artifact";
  const EngineRun run = convert(dir.path(), input, "obj", "3dtiles", output);
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  const TileWalk walk = check_tileset(output);
  EXPECT_EQ(walk.triangles, 105800u);
  EXPECT_GE(walk.contents, 2u);
  // tile_count counts content tiles, as walk.contents does.
  EXPECT_EQ(run.result["tile_count"], walk.contents);
  EXPECT_EQ(run.result["triangle_count"], 105800);
  const json tileset = json::parse(read_file(output / "tileset.json"));
  EXPECT_FALSE(tileset["root"].contains("transform")) << "no anchor given: local coordinates";
}

// read_back counts a mesh once for every node that places it, so the tiles must hold each shared
// mesh as many times as it is placed.
TEST(EngineTiles, InstancedHierarchyKeepsEveryPlacedTriangle) {
  TempDir dir;
  const fs::path input = export_with_assimp(write_hierarchy_gltf(dir / "src"), dir / "hierarchy.fbx", "fbxa");
  const fs::path output = dir / "attempt" / "artifact";
  const EngineRun run = convert(dir.path(), input, "fbx", "3dtiles", output);
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  EXPECT_EQ(check_tileset(output).triangles, read_back(input).triangles);
}

// Asking for Draco still converts, but the request must come back as exactly one warning that
// names Draco.
TEST(EngineTiles, DracoRequestIsReportedNotSilentlyDropped) {
  TempDir dir;
  const EngineRun run =
      convert(dir.path(), write_textured_obj(dir / "in"), "obj", "3dtiles", dir / "out" / "artifact", {{"use_draco", true}});
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  ASSERT_EQ(run.result["warnings"].size(), 1u);
  EXPECT_NE(run.result["warnings"][0].get<std::string>().find("Draco"), std::string::npos);
}

// ---- FBX as modelling tools write it ----

// An FBX is in the unit its UnitScaleFactor gives (centimetres to one unit);
// every output is in metres, as read back from it.
TEST(EngineFbx, EveryOutputIsInMetres) {
  // size is the expected edge length in metres, the same on each axis.
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;
    double size;  // of each side
  };
  // Exports the unit textured cube to ASCII FBX and sets its UnitScaleFactor to the given text.
  // One file unit is that many centimetres, so a side of 1 becomes 0.01 m for "1", 1 m for "100"
  // and 0.0254 m for "2.54".
  const auto unit_cube = [](const char* centimetres) {
    return [centimetres](const fs::path& d) {
      return fbx_text_with(write_textured_obj(d / "src"), d / "cube.fbx", {{"UnitScaleFactor", centimetres}});
    };
  };
  const std::vector<Case> cases = {
      // 2 m written in centimetres: the default of the common modelling tools' exporters.
      {"blender_default_cube",
       [](const fs::path& d) {
         // The stored file is copied into the input folder, where the other cases write theirs.
         fs::create_directories(d);
         fs::copy_file(blender_default_cube_fbx(), d / "cube.fbx");
         return d / "cube.fbx";
       },
       2.0},
      {"centimetres", unit_cube("1"), 0.01},
      {"metres", unit_cube("100"), 1.0},
      {"inches", unit_cube("2.54"), 0.0254},
  };
  for (const Case& c : cases) {
    // Four cases by three targets make twelve conversions, each in its own temp folder; the trace
    // names the pair in any failure.
    for (const std::string target : {"glb", "gltf", "3dtiles"}) {
      SCOPED_TRACE(std::string(c.name) + " to " + target);
      TempDir dir;
      const fs::path input = c.make(dir / "in");
      // A tiles output is a folder, a glTF output a file.
      const fs::path output = dir / "out" / (target == "3dtiles" ? "tiles" : "model." + target);
      const EngineRun run = convert(dir.path(), input, "fbx", target, output);
      ASSERT_TRUE(run.status.success()) << run.stderr_text;
      EXPECT_EQ(run.result["warnings"], json::array());
      std::array<double, 3> size{};
      if (target == "3dtiles") {
        // The root box's half axes are read at entries 3, 7 and 11, on the diagonal as box_bounds
        // does; each side is twice the half.
        const json box = json::parse(read_file(output / "tileset.json"))["root"]["boundingVolume"]["box"];
        for (int a = 0; a < 3; ++a) size[a] = 2 * box[3 + 4 * a].get<double>();
      } else {
        // For glb and gltf the size is the world-space extent read back through Assimp.
        size = read_back(output).size;
      }
      // The tolerance is relative: for inches it is 0.0254 * 1e-5 = 2.54e-7 m.
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(size[a], c.size, c.size * 1e-5) << "axis " << a;
    }
  }
}

// The outputs hold each mesh in its rest shape: the blend shapes left out are named.
TEST(EngineFbx, BlendShapesLeftOutAreNamed) {
  // The same input file is converted to glb and to tiles, and each run must report exactly this
  // one warning.
  for (const std::string target : {"glb", "3dtiles"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    const EngineRun run =
        convert(dir.path(), blender_cube_with_blend_shapes_fbx(), "fbx", target, dir / "out" / ("cube." + target));
    ASSERT_TRUE(run.status.success()) << run.stderr_text;
    EXPECT_EQ(run.result["warnings"],
              json::array({"blend shapes were left out; meshes are written in their rest shape: Taller, Wider"}));
  }
}

}  // namespace
}  // namespace yelt::testing

namespace yelt::testing {
namespace {
namespace fs = std::filesystem;

// The engine hands vector inputs to its vector module: the same command line,
// progress, staging and result record as for meshes.
TEST(EngineVector, GeojsonToKmlAndKmzThroughTheEngine) {
  // Three features, one of each geometry kind, with non-ASCII names.
  TempDir dir;
  write_file(dir / "in" / "places.geojson", R"({"type":"FeatureCollection","features":[
    {"type":"Feature","properties":{"name":"北京"},"geometry":{"type":"Point","coordinates":[116.39,39.9]}},
    {"type":"Feature","properties":{"name":"长江"},"geometry":{"type":"LineString","coordinates":[[100,30],[110,31]]}},
    {"type":"Feature","properties":{"name":"湖"},"geometry":{"type":"Polygon","coordinates":[[[1,1],[2,1],[2,2],[1,1]]]}}]})");
  // Both targets run in the same temp folder, so request.json and result.json are overwritten each
  // time; each output gets its own folder.
  for (const char* target : {"kml", "kmz"}) {
    const fs::path output = dir / target / (std::string("artifact.") + target);
    const EngineRun run = convert(dir.path(), dir / "in" / "places.geojson", "geojson", target, output);
    ASSERT_TRUE(run.status.success()) << target << ": " << run.stderr_text;
    EXPECT_TRUE(output_is_valid(output.string(), target)) << target;
    // kml_output_problem answers an empty string when it finds nothing wrong.
    EXPECT_EQ(kml_output_problem(output), "") << target;
    EXPECT_EQ(run.result["success"], true);
    EXPECT_EQ(run.result["feature_count"], 3) << run.result;
    EXPECT_EQ(run.result["src_format"], "geojson");
    EXPECT_GT(run.result["size_bytes"].get<uint64_t>(), 0u);
    EXPECT_EQ(hidden_entries(output.parent_path()), std::vector<std::string>{});
  }
  // The probe command runs on the same input and writes its record to probe.json, which is parsed
  // as the result.
  const EngineRun probe = run_engine({"probe", "--input", (dir / "in" / "places.geojson").string(), "--output",
                                      (dir / "probe.json").string()},
                                     dir / "probe.json");
  ASSERT_TRUE(probe.status.success()) << probe.stderr_text;
  EXPECT_EQ(probe.result["ok"], true);
}

}  // namespace
}  // namespace yelt::testing
