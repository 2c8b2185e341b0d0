// Where outputs built from a scene put their vertices, read back from the
// written files: mirrored instances stay outside out (their normals too),
// skins and morph targets show their default pose, transformed textures (a
// glTF's texture transform, an MTL map's options) land where the input put
// them, and models far from the origin keep their detail.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>

#include "engine/engine_fixtures.h"
#include "mesh/data_uri.h"
#include "support/temp_dir.h"

namespace yelt::testing {
namespace {
namespace fs = std::filesystem;

// Appends `values` as an accessor over a buffer of their own, embedded.
template <typename T>
size_t add_accessor(json& doc, const std::vector<T>& values, int component_type, const char* type, size_t components,
                    bool bounds = false) {
  const std::string bytes(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
  doc["buffers"].push_back({{"byteLength", bytes.size()},
                            {"uri", "data:application/octet-stream;base64," + engine::mesh::base64_encode(bytes)}});
  doc["bufferViews"].push_back({{"buffer", doc["buffers"].size() - 1}, {"byteLength", bytes.size()}});
  json accessor = {{"bufferView", doc["bufferViews"].size() - 1},
                   {"componentType", component_type},
                   {"count", values.size() / components},
                   {"type", type}};
  if (bounds) {
    std::vector<T> lo(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(components)), hi = lo;
    for (size_t i = 0; i < values.size(); ++i) {
      lo[i % components] = std::min(lo[i % components], values[i]);
      hi[i % components] = std::max(hi[i % components], values[i]);
    }
    accessor["min"] = lo;
    accessor["max"] = hi;
  }
  doc["accessors"].push_back(accessor);
  return doc["accessors"].size() - 1;
}

json empty_gltf() {
  return {{"asset", {{"version", "2.0"}}}, {"scene", 0},           {"scenes", {{{"nodes", json::array()}}}},
          {"nodes", json::array()},        {"meshes", json::array()}, {"accessors", json::array()},
          {"bufferViews", json::array()},  {"buffers", json::array()}};
}

// The unit cube's corners (corner i at x = bit 0, y = bit 1, z = bit 2) and
// its faces as quads turning outwards.
const std::vector<std::array<int, 4>> kCubeQuads = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                                    {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};

std::array<float, 3> cube_corner(int i) { return {float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)}; }

// A glTF of the unit cube as mesh 0, shown by no node yet. With normals each
// face has corners of its own, their normals pointing out of the cube.
json cube_gltf(bool with_normals = false) {
  json doc = empty_gltf();
  std::vector<float> positions, normals;
  std::vector<uint16_t> indices;
  if (!with_normals) {
    for (int i = 0; i < 8; ++i) {
      const auto corner = cube_corner(i);
      positions.insert(positions.end(), corner.begin(), corner.end());
    }
  }
  for (const auto& q : kCubeQuads) {
    std::array<uint16_t, 4> at = {uint16_t(q[0]), uint16_t(q[1]), uint16_t(q[2]), uint16_t(q[3])};
    if (with_normals) {
      // The face's corners turn outwards: their cross product points out.
      const auto a = cube_corner(q[0]), b = cube_corner(q[1]), c = cube_corner(q[2]);
      const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
      const float out[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
      for (int k = 0; k < 4; ++k) {
        at[k] = uint16_t(positions.size() / 3);
        const auto corner = cube_corner(q[k]);
        positions.insert(positions.end(), corner.begin(), corner.end());
        normals.insert(normals.end(), out, out + 3);
      }
    }
    indices.insert(indices.end(), {at[0], at[1], at[2], at[0], at[2], at[3]});
  }
  json attributes = {{"POSITION", add_accessor(doc, positions, 5126, "VEC3", 3, true)}};
  if (with_normals) attributes["NORMAL"] = add_accessor(doc, normals, 5126, "VEC3", 3);
  const size_t index = add_accessor(doc, indices, 5123, "SCALAR", 1);
  doc["meshes"].push_back({{"primitives", {{{"attributes", attributes}, {"indices", index}}}}});
  return doc;
}

// Every content of a tile set.
std::vector<fs::path> tile_contents(const fs::path& tileset) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(tileset)) {
    if (entry.path().extension() == ".glb") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Converts to 3D Tiles, checks every content with the validator and answers
// all the triangles.
std::vector<Triangle> tiles_triangles(const fs::path& dir, const fs::path& input, const std::string& format,
                                      EngineRun* run_out = nullptr, const json& params = json::object()) {
  const fs::path output = dir / "attempt" / "artifact";
  const EngineRun run = convert(dir, input, format, "3dtiles", output, params);
  if (run_out) *run_out = run;
  EXPECT_TRUE(run.status.success()) << run.stderr_text;
  std::vector<Triangle> out;
  if (!run.status.success()) return out;
  for (const fs::path& content : tile_contents(output)) {
    const json report = validate_gltf(content);
    EXPECT_EQ(report["issues"]["numErrors"], 0) << content << report["issues"]["messages"].dump();
    const auto triangles = glb_triangles(content);
    out.insert(out.end(), triangles.begin(), triangles.end());
  }
  return out;
}

// ---- mirrored instances ----

struct MirrorCase {
  const char* name;
  const char* format;
  std::function<void(json& doc)> place;  // adds the nodes that show mesh 0
  double volume;                         // the placed cube's
  std::array<double, 3> lowest;          // its lowest corner
};

void PrintTo(const MirrorCase& c, std::ostream* os) { *os << c.name; }

std::vector<MirrorCase> mirror_cases() {
  const auto one_node = [](json node) {
    return [node](json& d) {
      json n = node;
      n["mesh"] = 0;
      d["nodes"].push_back(n);
      d["scenes"][0]["nodes"].push_back(0);
    };
  };
  return {
      {"gltf_scale_mirrors_x", "gltf", one_node({{"scale", {-1, 1, 1}}}), 1, {-1, 0, 0}},
      {"gltf_matrix_mirrors_z", "gltf", one_node({{"matrix", {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, -2, 0, 10, 0, 0, 1}}}), 8,
       {10, 0, -2}},
      // Two mirrors make a turn: the order stays.
      {"gltf_parent_and_child_mirror", "gltf",
       [](json& d) {
         d["nodes"].push_back({{"scale", {-1, 1, 1}}, {"children", {1}}});
         d["nodes"].push_back({{"scale", {1, 1, -1}}, {"mesh", 0}});
         d["scenes"][0]["nodes"].push_back(0);
       },
       1, {-1, 0, -1}},
      {"gltf_plain", "gltf", one_node(json::object()), 1, {0, 0, 0}},
      // Under a root: the exporter writes the root's own transform nowhere.
      {"fbx_scale_mirrors_x", "fbx",
       [](json& d) {
         d["nodes"].push_back({{"name", "root"}, {"children", {1}}});
         d["nodes"].push_back({{"name", "mirrored"}, {"scale", {-1, 1, 1}}, {"mesh", 0}});
         d["scenes"][0]["nodes"].push_back(0);
       },
       1, {-1, 0, 0}},
  };
}

class EngineMirroredInstances : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(EngineMirroredInstances, TilesKeepTheCubeOutsideOut) {
  const MirrorCase& c = GetParam();
  TempDir dir;
  json doc = cube_gltf(true);
  c.place(doc);
  fs::path input = dir / "in" / "cube.gltf";
  write_file(input, doc.dump());
  // In metres, as the glTF cases are.
  if (std::string(c.format) == "fbx") input = fbx_text_with(input, dir / "in" / "cube.fbx", {{"UnitScaleFactor", "100"}});

  const std::vector<Triangle> triangles = tiles_triangles(dir.path(), input, c.format);
  ASSERT_EQ(triangles.size(), 12u);
  EXPECT_NEAR(signed_volume(triangles), c.volume, 1e-4) << "negative: the surface is inside out";
  // The placement was baked in: the positions moved as it says.
  std::array<double, 3> lowest = triangles[0][0];
  for (const Triangle& t : triangles) {
    for (const auto& corner : t) {
      for (int a = 0; a < 3; ++a) lowest[a] = std::min(lowest[a], corner[a]);
    }
  }
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(lowest[a], c.lowest[a], 1e-5) << "axis " << a;

  // Every written normal points away from the placed cube's centre, as the input's did.
  std::array<double, 3> centre{};
  for (int a = 0; a < 3; ++a) centre[a] = lowest[a] + std::cbrt(c.volume) / 2;
  size_t normals = 0;
  for (const fs::path& content : tile_contents(dir / "attempt" / "artifact")) {
    const json tile = glb_json(content);
    for (const json& mesh : tile["meshes"]) {
      for (const json& primitive : mesh["primitives"]) {
        ASSERT_TRUE(primitive["attributes"].contains("NORMAL")) << primitive;
        const auto at = glb_accessor_values(content, primitive["attributes"]["POSITION"].get<size_t>());
        const auto n = glb_accessor_values(content, primitive["attributes"]["NORMAL"].get<size_t>());
        ASSERT_EQ(at.size(), n.size());
        for (size_t v = 0; v < at.size(); v += 3, ++normals) {
          const double outwards =
              (at[v] - centre[0]) * n[v] + (at[v + 1] - centre[1]) * n[v + 1] + (at[v + 2] - centre[2]) * n[v + 2];
          EXPECT_GT(outwards, 0.25) << "vertex " << v / 3 << " at " << at[v] << ' ' << at[v + 1] << ' ' << at[v + 2]
                                    << " faces " << n[v] << ' ' << n[v + 1] << ' ' << n[v + 2];
          EXPECT_NEAR(n[v] * n[v] + n[v + 1] * n[v + 1] + n[v + 2] * n[v + 2], 1, 1e-5);
        }
      }
    }
  }
  EXPECT_EQ(normals, 24u) << "each face's four corners";
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineMirroredInstances, ::testing::ValuesIn(mirror_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- GPU instances ----

// EXT_mesh_gpu_instancing with float translations and scales and rotations as
// normalized bytes (a quarter turn is then only roughly a unit quaternion), on
// a node that moves and scales them all: each instance stands in that node's
// frame, at its own size, mirrored ones outside out.
TEST(EngineGpuInstances, TilesDrawEveryInstanceInItsNodesFrame) {
  TempDir dir;
  json doc = cube_gltf();
  const std::vector<float> translations = {0, 0, 0, 10, 0, 0, 0, 10, 0};
  const std::vector<int8_t> rotations = {0, 0, 0, 127, 0, 0, 0, 127, 0, 0, 90, 90};  // the last a quarter turn about z
  const std::vector<float> scales = {1, 1, 1, -1, 1, 1, 1, 1, 1};
  const json attributes = {{"TRANSLATION", add_accessor(doc, translations, 5126, "VEC3", 3)},
                           {"ROTATION", add_accessor(doc, rotations, 5120, "VEC4", 4)},
                           {"SCALE", add_accessor(doc, scales, 5126, "VEC3", 3)}};
  doc["accessors"][attributes["ROTATION"].get<size_t>()]["normalized"] = true;
  doc["nodes"].push_back({{"mesh", 0},
                          {"translation", {0, 0, 5}},
                          {"scale", {2, 2, 2}},
                          {"extensions", {{"EXT_mesh_gpu_instancing", {{"attributes", attributes}}}}}});
  doc["scenes"][0]["nodes"].push_back(0);
  doc["extensionsUsed"] = {"EXT_mesh_gpu_instancing"};
  doc["extensionsRequired"] = {"EXT_mesh_gpu_instancing"};
  const fs::path input = dir / "in" / "instances.gltf";
  write_file(input, doc.dump());
  const json report = validate_gltf(input);
  ASSERT_EQ(report["issues"]["numErrors"], 0) << report["issues"]["messages"].dump();

  const std::vector<Triangle> triangles = tiles_triangles(dir.path(), input, "gltf");
  ASSERT_EQ(triangles.size(), 36u) << "one cube per instance";
  EXPECT_NEAR(signed_volume(triangles), 3 * 8, 1e-3) << "each twice as large, none inside out";
  std::array<double, 3> lowest = triangles[0][0], highest = lowest;
  for (const Triangle& t : triangles) {
    for (const auto& corner : t) {
      for (int a = 0; a < 3; ++a) {
        lowest[a] = std::min(lowest[a], corner[a]);
        highest[a] = std::max(highest[a], corner[a]);
      }
    }
  }
  // The turned one reaches to x -2 and y 22, the mirrored one to x 20; all lifted by 5.
  const std::array<double, 3> want_lowest = {-2, 0, 5}, want_highest = {20, 22, 7};
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(lowest[a], want_lowest[a], 1e-3) << "axis " << a;
    EXPECT_NEAR(highest[a], want_highest[a], 1e-3) << "axis " << a;
  }
}

// Instances whose attributes have no view cost the file nothing: they count
// towards what one file may have spread out, and 1.7 million of them are
// refused before any becomes a node.
TEST(EngineGpuInstances, InstancesWithoutDataCountTowardsTheFileBudget) {
  TempDir dir;
  json doc = textured_triangle_gltf();
  doc["materials"] = {{{"name", "plain"}}};
  json attributes = json::object();
  for (const auto& [semantic, type] : {std::pair{"TRANSLATION", "VEC3"}, {"ROTATION", "VEC4"}, {"SCALE", "VEC3"}}) {
    doc["accessors"].push_back({{"componentType", 5126}, {"count", 1700000}, {"type", type}});
    attributes[semantic] = doc["accessors"].size() - 1;
  }
  doc["nodes"][0]["extensions"] = {{"EXT_mesh_gpu_instancing", {{"attributes", attributes}}}};
  doc["extensionsUsed"] = {"EXT_mesh_gpu_instancing"};
  doc["extensionsRequired"] = {"EXT_mesh_gpu_instancing"};
  const fs::path input = dir / "in" / "claims.gltf";
  write_file(input, doc.dump());
  EXPECT_EQ(validate_gltf(input)["issues"]["numErrors"], 0);
  const EngineRun run = convert(dir.path(), input, "gltf", "3dtiles", dir / "attempt" / "artifact");
  EXPECT_EQ(run.status.code, 1) << run.status.describe();
  EXPECT_EQ(run.stderr_text,
            "yelt-cli: the glTF document's accessors without a bufferView claim more than 16777216 numbers in all, more "
            "than the engine makes up for one file\n");
}

// Instance attributes of unequal counts cannot be read as glTF defines them:
// refused whichever is the shorter, before an instance is dropped (three
// translations, one scale) or a value read past its accessor (the shorter
// one first).
TEST(EngineGpuInstances, AttributesOfUnequalCountsAreRefused) {
  for (const auto& [translations, scales] : {std::pair<size_t, size_t>{3, 1}, {1, 3}}) {
    SCOPED_TRACE(std::to_string(translations) + " translations, " + std::to_string(scales) + " scales");
    TempDir dir;
    json doc = cube_gltf();
    std::vector<float> moved, scaled;
    for (size_t i = 0; i < translations; ++i) moved.insert(moved.end(), {10.0f * float(i), 0, 0});
    for (size_t i = 0; i < scales; ++i) scaled.insert(scaled.end(), {1, 1, 1});
    const json attributes = {{"TRANSLATION", add_accessor(doc, moved, 5126, "VEC3", 3)},
                             {"SCALE", add_accessor(doc, scaled, 5126, "VEC3", 3)}};
    doc["nodes"].push_back({{"mesh", 0}, {"extensions", {{"EXT_mesh_gpu_instancing", {{"attributes", attributes}}}}}});
    doc["scenes"][0]["nodes"].push_back(0);
    doc["extensionsUsed"] = {"EXT_mesh_gpu_instancing"};
    doc["extensionsRequired"] = {"EXT_mesh_gpu_instancing"};
    const fs::path input = dir / "in" / "instances.gltf";
    write_file(input, doc.dump());
    const fs::path output = dir / "attempt" / "artifact";
    const EngineRun run = convert(dir.path(), input, "gltf", "3dtiles", output);
    EXPECT_EQ(run.status.code, 1) << run.status.describe();
    EXPECT_EQ(run.stderr_text,
              "yelt-cli: the glTF document is not valid: node 0's EXT_mesh_gpu_instancing attributes have unequal "
              "counts\n");
    EXPECT_EQ(run.result["success"], false);
    EXPECT_FALSE(fs::exists(output));
  }
}

// ---- skins and morph targets ----

// A triangle (0,0,0) (1,0,0) (0,1,0) with one morph target that raises it by
// 2, the mesh's default weight 0.25. With a skin, its node stands at x 100
// (which a skin ignores) and two joints move it: "lift" 2 up y, "turn" a
// quarter turn about z around (5, 0, 0); the corners hang on lift, on turn,
// and on both halves.
json posed_triangle_gltf(bool skinned) {
  json doc = empty_gltf();
  const size_t position = add_accessor(doc, std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}, 5126, "VEC3", 3, true);
  const size_t raise = add_accessor(doc, std::vector<float>{0, 0, 2, 0, 0, 2, 0, 0, 2}, 5126, "VEC3", 3, true);
  json primitive = {{"attributes", {{"POSITION", position}}}, {"targets", {{{"POSITION", raise}}}}};
  doc["nodes"].push_back({{"name", "shown"}, {"mesh", 0}, {"translation", {100, 0, 0}}});
  doc["scenes"][0]["nodes"].push_back(0);
  if (skinned) {
    primitive["attributes"]["JOINTS_0"] =
        add_accessor(doc, std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0}, 5121, "VEC4", 4);
    primitive["attributes"]["WEIGHTS_0"] =
        add_accessor(doc, std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 0.5, 0.5, 0, 0}, 5126, "VEC4", 4);
    const std::vector<float> inverse_binds = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                              1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -5, 0, 0, 1};
    doc["skins"] = {{{"joints", {2, 3}}, {"inverseBindMatrices", add_accessor(doc, inverse_binds, 5126, "MAT4", 16)}}};
    doc["nodes"][0]["skin"] = 0;
    const double half = std::sqrt(0.5);
    doc["nodes"].push_back({{"name", "skeleton"}, {"children", {2, 3}}});
    doc["nodes"].push_back({{"name", "lift"}, {"translation", {0, 2, 0}}});
    doc["nodes"].push_back({{"name", "turn"}, {"translation", {5, 0, 0}}, {"rotation", {0, 0, half, half}}});
    doc["scenes"][0]["nodes"].push_back(1);
  }
  doc["meshes"].push_back({{"primitives", {primitive}}, {"weights", {0.25}}});
  return doc;
}

struct PoseCase {
  const char* name;
  bool skinned;
  std::function<void(json&)> edit;
  std::vector<std::array<double, 3>> corners;  // where the corners land, in order
};

void PrintTo(const PoseCase& c, std::ostream* os) { *os << c.name; }

std::vector<PoseCase> pose_cases() {
  return {
      {"skin_and_default_weights", true, nullptr, {{0, 2, 0.5}, {5, -4, 0.5}, {2, -1, 0.5}}},
      // A node's weights replace its mesh's.
      {"node_weights", true, [](json& d) { d["nodes"][0]["weights"] = {1.0}; }, {{0, 2, 2}, {5, -4, 2}, {2, -1, 2}}},
      {"morph_without_skin", false, nullptr, {{100, 0, 0.5}, {101, 0, 0.5}, {100, 1, 0.5}}},
      // Long strings (as an embedded buffer is) are skipped when the skin is looked up.
      {"document_with_long_strings", true,
       [](json& d) { d["asset"]["extras"] = {{"note", std::string(10000, 'x') + "\"}{\\"}}; },
       {{0, 2, 0.5}, {5, -4, 0.5}, {2, -1, 0.5}}},
  };
}

class EngineDefaultPose : public ::testing::TestWithParam<PoseCase> {};

TEST_P(EngineDefaultPose, TilesShowWhatViewersDrawWithoutAnimation) {
  const PoseCase& c = GetParam();
  TempDir dir;
  json doc = posed_triangle_gltf(c.skinned);
  if (c.edit) c.edit(doc);
  const fs::path input = dir / "in" / "posed.gltf";
  write_file(input, doc.dump());
  const json input_report = validate_gltf(input);
  ASSERT_EQ(input_report["issues"]["numErrors"], 0) << input_report["issues"]["messages"].dump();

  EngineRun run;
  const auto triangles = tiles_triangles(dir.path(), input, "gltf", &run);
  ASSERT_EQ(triangles.size(), 1u);
  EXPECT_EQ(run.result["warnings"], json::array());
  // The corners keep their order (no mirror here); the first drawn may differ.
  const Triangle& t = triangles[0];
  size_t first = 0;
  while (first < 3 && std::fabs(t[first][0] - c.corners[0][0]) + std::fabs(t[first][1] - c.corners[0][1]) > 1e-4) ++first;
  ASSERT_LT(first, 3u) << "no corner at the first expected place";
  for (size_t k = 0; k < 3; ++k) {
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(t[(first + k) % 3][a], c.corners[k][a], 1e-5) << "corner " << k << " axis " << a;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineDefaultPose, ::testing::ValuesIn(pose_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- texture transforms ----

using UvOfCorner = std::function<std::array<double, 2>(double u, double v)>;

// Each written vertex's texture coordinates are `expected` of its x and y (the fixtures' corners carry
// texture coordinates equal to them).
void expect_texture_coordinates(const fs::path& content, const json& out, const UvOfCorner& expected) {
  const json& attributes = out["meshes"][0]["primitives"][0]["attributes"];
  const auto positions = glb_accessor_values(content, attributes["POSITION"].get<size_t>());
  const auto uvs = glb_accessor_values(content, attributes["TEXCOORD_0"].get<size_t>());
  ASSERT_EQ(positions.size() / 3, uvs.size() / 2);
  for (size_t v = 0; v < uvs.size() / 2; ++v) {
    const auto want = expected(positions[v * 3], positions[v * 3 + 1]);
    EXPECT_NEAR(uvs[v * 2], want[0], 1e-5) << "vertex " << v;
    EXPECT_NEAR(uvs[v * 2 + 1], want[1], 1e-5) << "vertex " << v;
  }
}

struct UvCase {
  const char* name;
  json material;
  UvOfCorner expected;  // of the input's (u, v)
  const char* warning;  // part of the one warning, or null for none
  bool second_set = false;  // the triangle also has TEXCOORD_1
  std::function<void(json& doc)> edit = nullptr;  // last, with the placed material as material 0
};

void PrintTo(const UvCase& c, std::ostream* os) { *os << c.name; }

json transformed(int texture, const json& transform) {
  return {{"index", texture}, {"extensions", {{"KHR_texture_transform", transform}}}};
}

std::vector<UvCase> uv_cases() {
  const json turn = {{"offset", {0.5, 0.25}}, {"rotation", 1.5707963267948966}, {"scale", {2, 3}}};
  // Scaled, a quarter turn counter-clockwise, then moved.
  const auto turned = [](double u, double v) { return std::array<double, 2>{3 * v + 0.5, -2 * u + 0.25}; };
  const auto same = [](double u, double v) { return std::array<double, 2>{u, v}; };
  return {
      {"base_colour_transformed", {{"pbrMetallicRoughness", {{"baseColorTexture", transformed(0, turn)}}}}, turned, nullptr},
      {"offset_only", {{"pbrMetallicRoughness", {{"baseColorTexture", transformed(0, {{"offset", {0.5, -1}}})}}}},
       [](double u, double v) { return std::array<double, 2>{u + 0.5, v - 1}; }, nullptr},
      // One set of coordinates serves both maps: the base colour's placement wins, the other is said.
      {"normal_placed_otherwise",
       {{"pbrMetallicRoughness", {{"baseColorTexture", transformed(0, turn)}}}, {"normalTexture", {{"index", 1}}}},
       turned, "the normal texture of material placed has a texture transform unlike its base colour texture's"},
      {"only_normal_transformed",
       {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}, {"normalTexture", transformed(1, turn)}}, same,
       "the normal texture of material placed has a texture transform unlike its base colour texture's"},
      // The output has one set of coordinates: a texture on the second is left out, as without the extension.
      {"transform_moves_to_second_set",
       {{"pbrMetallicRoughness", {{"baseColorTexture", transformed(0, {{"offset", {0.5, 0}}, {"texCoord", 1}})}}}}, same,
       "the base colour texture of material placed uses a second set of texture coordinates; material placed is left "
       "untextured",
       true},
      // The mesh reader numbers materials as it first meets them, not as the document does.
      {"material_after_an_unused_one", {{"pbrMetallicRoughness", {{"baseColorTexture", transformed(0, turn)}}}}, turned,
       nullptr, false,
       [](json& d) {
         d["materials"].insert(d["materials"].begin(), json{{"name", "unused"}});
         d["meshes"][0]["primitives"][0]["material"] = 1;
       }},
      // A primitive of points has no mesh of its own once points are dropped.
      {"material_after_points", {{"pbrMetallicRoughness", {{"baseColorTexture", transformed(0, turn)}}}}, turned,
       nullptr, false,
       [](json& d) {
         d["materials"].push_back({{"name", "points"}});
         json& primitives = d["meshes"][0]["primitives"];
         primitives.insert(primitives.begin(), json{{"attributes", {{"POSITION", 0}}}, {"mode", 0}, {"material", 1}});
       }},
  };
}

class EngineTextureTransform : public ::testing::TestWithParam<UvCase> {};

TEST_P(EngineTextureTransform, TilesCarryItInTheTextureCoordinates) {
  const UvCase& c = GetParam();
  TempDir dir;
  // Texture coordinates equal to the corners' x and y.
  json doc = textured_triangle_gltf();
  doc["materials"] = {c.material};
  doc["materials"][0]["name"] = "placed";
  if (c.edit) c.edit(doc);
  const std::string image = "data:image/png;base64," + engine::mesh::base64_encode(png_bytes(2, 2));
  doc["images"] = {{{"uri", image}}, {{"uri", image}}};
  doc["textures"] = {{{"source", 0}}, {{"source", 1}}};
  doc["extensionsUsed"] = {"KHR_texture_transform"};
  if (c.second_set) doc["meshes"][0]["primitives"][0]["attributes"]["TEXCOORD_1"] = 1;
  const fs::path input = dir / "in" / "placed.gltf";
  write_file(input, doc.dump());
  const json input_report = validate_gltf(input);
  ASSERT_EQ(input_report["issues"]["numErrors"], 0) << input_report["issues"]["messages"].dump();

  EngineRun run;
  ASSERT_EQ(tiles_triangles(dir.path(), input, "gltf", &run).size(), 1u);
  const fs::path content = tile_contents(dir / "attempt" / "artifact").at(0);
  const json out = glb_json(content);
  expect_texture_coordinates(content, out, c.expected);
  EXPECT_EQ(out["materials"][0]["pbrMetallicRoughness"].contains("baseColorTexture"), !c.second_set);
  if (c.warning) {
    ASSERT_EQ(run.result["warnings"].size(), 1u) << run.result["warnings"];
    EXPECT_NE(run.result["warnings"][0].get<std::string>().find(c.warning), std::string::npos) << run.result["warnings"];
  } else {
    EXPECT_EQ(run.result["warnings"], json::array());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineTextureTransform, ::testing::ValuesIn(uv_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An MTL map's -s and -o place its texture as KHR_texture_transform does (the
// MTL counting v upwards), every option it defines is read as one, not as a
// part of the file's name, and what the output has no place for is named.
struct MtlOptionsCase {
  const char* name;
  const char* maps;  // the material's map statements
  UvOfCorner expected;  // glTF's, of the OBJ's (u, v)
  const char* warning;  // the one warning, or null for none
};

void PrintTo(const MtlOptionsCase& c, std::ostream* os) { *os << c.name; }

std::vector<MtlOptionsCase> mtl_options_cases() {
  const auto plain = [](double u, double v) { return std::array<double, 2>{u, 1 - v}; };
  return {
      {"scale_and_offset", "map_Kd -s 2 3 1 -o 0.5 0.25 0 albedo map.png\n",
       [](double u, double v) { return std::array<double, 2>{2 * u + 0.5, 1 - (3 * v + 0.25)}; }, nullptr},
      {"scale_of_u_alone", "map_Kd -s 2 albedo map.png\n",
       [](double u, double v) { return std::array<double, 2>{2 * u, 1 - v}; }, nullptr},
      // The reader before took "-colorspace sRGB -o 0.1 0" into the name and found no such texture.
      {"colour_space_then_offset", "map_Kd -colorspace sRGB -o 0.1 0 albedo map.png\n",
       [](double u, double v) { return std::array<double, 2>{u + 0.1, 1 - v}; }, nullptr},
      {"options_left_out_are_named",
       "map_Kd -mm 0.2 0.8 -colorspace linear -blendu off -texres 512 -imfchan r -boost 2 -cc on -t 0.1 0 0 -bm 1 "
       "-blendv on -clamp off -halftone 5 albedo map.png\n",
       plain,
       "texture albedo map.png of material placed has options glTF has no place for, left out: -mm 0.2 0.8, "
       "-colorspace linear, -blendu off, -texres 512, -imfchan r, -boost 2, -cc on, -t 0.1 0 0, -halftone 5"},
      // A last word is the file's name: one beginning with '-' is no option, and an option never takes it as a
      // value; a word that begins with a digit is no number.
      {"file_named_like_an_option", "map_Kd -dash.png\n", plain, nullptr},
      {"unknown_option_before_the_file", "map_Kd -halftone albedo.png\n", plain,
       "texture albedo.png of material placed has options glTF has no place for, left out: -halftone"},
      {"file_named_from_a_digit", "map_Kd -s 2 2nd floor.png\n",
       [](double u, double v) { return std::array<double, 2>{2 * u, 1 - v}; }, nullptr},
      // One set of coordinates serves both maps: the base colour's placement wins, the other is said.
      {"maps_placed_otherwise", "map_Kd -s 2 2 albedo map.png\nmap_Ke -o 0 0 albedo map.png\n",
       [](double u, double v) { return std::array<double, 2>{2 * u, 1 - 2 * v}; },
       "the emissive texture of material placed has a texture transform unlike its base colour texture's; it is "
       "placed by the base colour texture's transform"},
  };
}

class EngineMtlTextureOptions : public ::testing::TestWithParam<MtlOptionsCase> {};

TEST_P(EngineMtlTextureOptions, TilesPlaceTheTextureAsTheOptionsSay) {
  const MtlOptionsCase& c = GetParam();
  TempDir dir;
  const fs::path in = dir / "in";
  fs::create_directories(in);
  for (const char* name : {"albedo map.png", "albedo.png", "-dash.png", "2nd floor.png"}) {
    write_file(in / name, png_bytes(2, 2));
  }
  write_file(in / "placed.mtl", std::string("newmtl placed\nKd 1 1 1\nKe 1 1 1\n") + c.maps);
  // Texture coordinates equal to the corners' x and y.
  write_file(in / "placed.obj",
             "mtllib placed.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nusemtl placed\nf 1/1 2/2 3/3\n");

  EngineRun run;
  ASSERT_EQ(tiles_triangles(dir.path(), in / "placed.obj", "obj", &run).size(), 1u);
  const fs::path content = tile_contents(dir / "attempt" / "artifact").at(0);
  const json out = glb_json(content);
  EXPECT_TRUE(out["materials"][0]["pbrMetallicRoughness"].contains("baseColorTexture")) << out["materials"];
  expect_texture_coordinates(content, out, c.expected);
  EXPECT_EQ(run.result["warnings"], c.warning ? json::array({c.warning}) : json::array());
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineMtlTextureOptions, ::testing::ValuesIn(mtl_options_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- far from the origin ----

// A 10 cm cube whose lowest corner stands at `at` (OBJ, as projected
// coordinates are written: easting, northing, height).
fs::path write_far_cube_obj(const fs::path& dir, const std::array<double, 3>& at) {
  std::string text;
  char line[128];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(line, sizeof line, "v %.2f %.2f %.2f\n", at[0] + 0.1 * (i & 1), at[1] + 0.1 * ((i >> 1) & 1),
                  at[2] + 0.1 * ((i >> 2) & 1));
    text += line;
  }
  for (const auto& q : kCubeQuads) text += "f " + std::to_string(q[0] + 1) + " " + std::to_string(q[1] + 1) + " " +
                                           std::to_string(q[2] + 1) + " " + std::to_string(q[3] + 1) + "\n";
  fs::create_directories(dir);
  write_file(dir / "far.obj", text);
  return dir / "far.obj";
}

std::array<double, 3> lowest_corner(const std::vector<Triangle>& triangles) {
  std::array<double, 3> lo = triangles.at(0)[0];
  for (const Triangle& t : triangles) {
    for (const auto& corner : t) {
      for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], corner[a]);
    }
  }
  return lo;
}

std::array<double, 3> extent(const std::vector<Triangle>& triangles) {
  std::array<double, 3> lo = lowest_corner(triangles), hi = lo;
  for (const Triangle& t : triangles) {
    for (const auto& corner : t) {
      for (int a = 0; a < 3; ++a) hi[a] = std::max(hi[a], corner[a]);
    }
  }
  return {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
}

void expect_tenth_cube(const std::vector<Triangle>& triangles) {
  ASSERT_EQ(triangles.size(), 12u);
  for (const double e : extent(triangles)) EXPECT_NEAR(e, 0.1, 1e-5);
  EXPECT_NEAR(signed_volume(triangles), 0.001, 1e-8);
}

// Where a glb's mesh stands: the sum of the translations above it (the
// outputs here place by translation only).
std::array<double, 3> mesh_offset(const json& doc) {
  std::array<double, 3> found = {NAN, NAN, NAN};
  std::function<void(size_t, std::array<double, 3>)> walk = [&](size_t index, std::array<double, 3> at) {
    const json& node = doc["nodes"][index];
    EXPECT_FALSE(node.contains("rotation") || node.contains("scale") || node.contains("matrix")) << node;
    if (node.contains("translation")) {
      for (int a = 0; a < 3; ++a) at[a] += node["translation"][a].get<double>();
    }
    if (node.contains("mesh")) found = at;
    for (const auto& child : node.value("children", json::array())) walk(child.get<size_t>(), at);
  };
  for (const auto& root : doc["scenes"][0]["nodes"]) walk(root.get<size_t>(), {0, 0, 0});
  return found;
}

constexpr std::array<double, 3> kFar = {2683000.0, 1248000.0, 412.0};

TEST(EngineFarFromOrigin, ObjToGlbKeepsATenthOfAMetre) {
  TempDir dir;
  const fs::path output = dir / "attempt" / "artifact.glb";
  const EngineRun run = convert(dir.path(), write_far_cube_obj(dir / "in", kFar), "obj", "glb", output);
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  const json report = validate_gltf(output);
  EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"]["messages"].dump();
  const auto triangles = glb_triangles(output);
  expect_tenth_cube(triangles);
  // The offset taken off the positions is carried by the nodes.
  const auto offset = mesh_offset(glb_json(output));
  const auto lowest = lowest_corner(triangles);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(offset[a] + lowest[a], kFar[a], 1e-6) << "axis " << a;
}

TEST(EngineFarFromOrigin, ObjToTilesKeepsATenthOfAMetreAnchoredOrNot) {
  for (const bool anchored : {false, true}) {
    SCOPED_TRACE(anchored ? "anchored" : "local");
    TempDir dir;
    const json params = anchored ? json{{"anchor_lon", 8.5}, {"anchor_lat", 47.4}, {"anchor_alt", 400}} : json::object();
    const auto triangles = tiles_triangles(dir.path(), write_far_cube_obj(dir / "in", kFar), "obj", nullptr, params);
    expect_tenth_cube(triangles);
    // The tile set's transform adds the offset back: the model's own
    // coordinates (y up in the content, z up in the tile frame) come out as
    // the file wrote them, placed at the anchor.
    const json tileset = json::parse(read_file(dir / "attempt" / "artifact" / "tileset.json"));
    ASSERT_TRUE(tileset["root"].contains("transform"));
    const auto m = tileset["root"]["transform"].get<std::vector<double>>();
    const auto lowest = lowest_corner(triangles);
    const double content[3] = {lowest[0], -(lowest[2] + 0.1), lowest[1]};  // the tile frame's lowest corner
    double placed[3];
    for (int r = 0; r < 3; ++r) placed[r] = m[r] * content[0] + m[4 + r] * content[1] + m[8 + r] * content[2] + m[12 + r];
    if (!anchored) {
      EXPECT_NEAR(placed[0], kFar[0], 1e-6);
      EXPECT_NEAR(placed[1], -(kFar[2] + 0.1), 1e-6);
      EXPECT_NEAR(placed[2], kFar[1], 1e-6);
    } else {
      // Seen from the anchor along the frame's axes (east, north, up), the
      // corner is where the model's own coordinates put it.
      constexpr double kDeg = 3.14159265358979323846 / 180, a = 6378137.0, e2 = 0.00669437999014;
      const double lon = 8.5 * kDeg, lat = 47.4 * kDeg, h = 400;
      const double n = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
      const double anchor[3] = {(n + h) * std::cos(lat) * std::cos(lon), (n + h) * std::cos(lat) * std::sin(lon),
                                (n * (1 - e2) + h) * std::sin(lat)};
      double local[3];
      for (int r = 0; r < 3; ++r) local[r] = placed[r] - anchor[r];
      const double east = local[0] * m[0] + local[1] * m[1] + local[2] * m[2];
      const double north = local[0] * m[4] + local[1] * m[5] + local[2] * m[6];
      const double up = local[0] * m[8] + local[1] * m[9] + local[2] * m[10];
      EXPECT_NEAR(east, kFar[0], 1e-5);
      EXPECT_NEAR(north, -(kFar[2] + 0.1), 1e-5);
      EXPECT_NEAR(up, kFar[1], 1e-5);
    }
  }
}

}  // namespace
}  // namespace yelt::testing
