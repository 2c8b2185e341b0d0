// Valid glTF documents that use what glTF leaves optional or allows in more
// than one form convert to every target, and each output passes the
// validator: the mesh importer's reader trips over none of them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engine/engine_fixtures.h"
#include "jobs/artifacts/output_validation.h"
#include "mesh/data_uri.h"
#include "support/temp_dir.h"

namespace yelt::testing {
namespace {
namespace fs = std::filesystem;

// Appends `bytes` as a buffer of their own, embedded, and answers its view.
template <typename T, size_t N>
size_t add_data(json& doc, const T (&values)[N]) {
  const std::string bytes(reinterpret_cast<const char*>(values), sizeof values);
  doc["buffers"].push_back({{"byteLength", bytes.size()},
                            {"uri", "data:application/octet-stream;base64," + engine::mesh::base64_encode(bytes)}});
  doc["bufferViews"].push_back({{"buffer", doc["buffers"].size() - 1}, {"byteLength", bytes.size()}});
  return doc["bufferViews"].size() - 1;
}

std::string png_data_uri() { return "data:image/png;base64," + engine::mesh::base64_encode(png_bytes(2, 2)); }

// The triangle skinned to one joint, with `skin` as that skin.
void skin_triangle(json& d, const json& skin) {
  const uint8_t joints[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const float weights[] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  d["accessors"].push_back({{"bufferView", add_data(d, joints)}, {"componentType", 5121}, {"count", 3}, {"type", "VEC4"}});
  d["accessors"].push_back({{"bufferView", add_data(d, weights)}, {"componentType", 5126}, {"count", 3}, {"type", "VEC4"}});
  d["meshes"][0]["primitives"][0]["attributes"]["JOINTS_0"] = 2;
  d["meshes"][0]["primitives"][0]["attributes"]["WEIGHTS_0"] = 3;
  d["nodes"][0]["skin"] = 0;
  d["nodes"].push_back({{"name", "joint"}});
  d["scenes"][0]["nodes"].push_back(1);
  d["skins"] = json::array({skin});
}

void base_colour_texture(json& d, const json& texture) {
  d["materials"][0]["pbrMetallicRoughness"] = {{"baseColorTexture", {{"index", 0}}}};
  d["textures"] = json::array({texture});
}

// The texture coordinates of every primitive of a glb, element after element.
std::vector<float> texture_coordinates(const fs::path& glb) {
  const json doc = glb_json(glb);
  const std::string bytes = read_file(glb);
  uint32_t json_length = 0;
  std::memcpy(&json_length, bytes.data() + 12, 4);
  const size_t bin = 20 + json_length + 8;
  std::vector<float> out;
  for (const auto& mesh : doc["meshes"]) {
    for (const auto& primitive : mesh["primitives"]) {
      const json& accessor = doc["accessors"][primitive["attributes"]["TEXCOORD_0"].get<size_t>()];
      if (accessor["componentType"] != 5126) {
        ADD_FAILURE() << "texture coordinates of component type " << accessor["componentType"];
        return {};
      }
      const json& view = doc["bufferViews"][accessor["bufferView"].get<size_t>()];
      const size_t start = bin + view.value("byteOffset", size_t{0}) + accessor.value("byteOffset", size_t{0});
      const size_t stride = view.value("byteStride", size_t{8});
      for (size_t i = 0; i < accessor["count"].get<size_t>(); ++i) {
        float uv[2];
        std::memcpy(uv, bytes.data() + start + i * stride, sizeof uv);
        out.insert(out.end(), uv, uv + 2);
      }
    }
  }
  return out;
}

struct ValidCase {
  const char* name;
  std::function<void(json&)> edit;  // of a triangle with texture coordinates and material 0
  // Checks each tile's content (the importer's reading of the input).
  std::function<void(const fs::path& glb)> check;
};

void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }

std::vector<ValidCase> valid_cases() {
  return {
      // Without them the matrices are identities.
      {"skin_without_inverse_bind_matrices", [](json& d) { skin_triangle(d, {{"joints", {1}}}); }, nullptr},
      {"texture_without_sampler",
       [](json& d) {
         d["images"] = {{{"uri", png_data_uri()}}};
         base_colour_texture(d, {{"source", 0}});
       },
       nullptr},
      {"texture_without_source", [](json& d) { base_colour_texture(d, json::object()); }, nullptr},
      // An accessor without a view holds zeros until its sparse values are put in.
      {"positions_of_sparse_values_only",
       [](json& d) {
         const uint16_t at[] = {1, 2};
         const float values[] = {1, 0, 0, 0, 1, 0};
         const size_t at_view = add_data(d, at);
         const size_t values_view = add_data(d, values);
         d["accessors"][0].erase("bufferView");
         d["accessors"][0]["sparse"] = {{"count", 2},
                                        {"indices", {{"bufferView", at_view}, {"componentType", 5123}}},
                                        {"values", {{"bufferView", values_view}}}};
       },
       nullptr},
      // Without a view every index is zero.
      {"indices_without_a_view",
       [](json& d) {
         d["accessors"].push_back({{"componentType", 5123}, {"count", 3}, {"type", "SCALAR"}});
         d["meshes"][0]["primitives"][0]["indices"] = 2;
       },
       nullptr},
      {"whole_numbers_written_with_a_fraction",
       [](json& d) {
         d["buffers"][0]["byteLength"] = d["buffers"][0]["byteLength"].get<double>();
         d["bufferViews"][0]["byteLength"] = 36.0;
         d["accessors"][0]["count"] = 3.0;
       },
       nullptr},
      // Each column of a matrix starts on four bytes: the last one's padding lies past the view.
      {"matrices_of_bytes_with_column_padding",
       [](json& d) {
         const int8_t matrices[] = {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0, 7, 8};
         d["accessors"].push_back(
             {{"bufferView", add_data(d, matrices)}, {"componentType", 5120}, {"count", 2}, {"type", "MAT2"}});
       },
       nullptr},
      // KHR_mesh_quantization: (0, 0), (1, 0), (0, 1) as normalized unsigned shorts.
      {"quantized_texture_coordinates",
       [](json& d) {
         const uint16_t uvs[] = {0, 0, 65535, 0, 0, 65535};
         d["accessors"][1] = {{"bufferView", add_data(d, uvs)},
                              {"componentType", 5123},
                              {"normalized", true},
                              {"count", 3},
                              {"type", "VEC2"}};
         d["extensionsUsed"] = {"KHR_mesh_quantization"};
         d["extensionsRequired"] = {"KHR_mesh_quantization"};
       },
       [](const fs::path& glb) {
         // As the same triangle of float coordinates comes out.
         EXPECT_EQ(texture_coordinates(glb), std::vector<float>({0, 0, 1, 0, 0, 1}));
       }},
  };
}

std::vector<fs::path> output_glbs(const fs::path& output) {
  if (!fs::is_directory(output)) return {output};
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(output)) {
    if (entry.path().extension() == ".glb") out.push_back(entry.path());
  }
  return out;
}

class EngineGltfValid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(EngineGltfValid, ConvertsToEveryTarget) {
  const ValidCase& c = GetParam();
  TempDir dir;
  json doc = textured_triangle_gltf();
  doc["materials"] = {{{"name", "plain"}}};
  c.edit(doc);
  const fs::path input = dir / "in" / "valid.gltf";
  write_file(input, doc.dump());
  const json input_report = validate_gltf(input);
  ASSERT_EQ(input_report["issues"]["numErrors"], 0) << input_report["issues"]["messages"].dump();

  for (const std::string target : {"glb", "gltf", "3dtiles"}) {
    SCOPED_TRACE(target);
    const fs::path output = dir / ("attempt-" + target) / (target == "3dtiles" ? "artifact" : "artifact." + target);
    const EngineRun run = convert(dir.path(), input, "gltf", target, output);
    ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.stderr_text;
    EXPECT_EQ(run.result["success"], true);
    EXPECT_EQ(run.result["triangle_count"], 1);
    EXPECT_TRUE(output_is_valid(output.string(), target));
    const std::vector<fs::path> glbs = target == "gltf" ? std::vector<fs::path>{output} : output_glbs(output);
    ASSERT_FALSE(glbs.empty());
    for (const fs::path& file : glbs) {
      const json report = validate_gltf(file);
      EXPECT_EQ(report["issues"]["numErrors"], 0) << file << report["issues"]["messages"].dump();
      if (c.check && target == "3dtiles") c.check(file);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineGltfValid, ::testing::ValuesIn(valid_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Valid documents with nothing to draw: a change of container keeps what
// they hold; a tile set has nothing to show and says so.
TEST(EngineGltfValidNothingToDraw, KeptByContainersAndRefusedPlainlyByTiles) {
  struct Case {
    const char* name;
    json doc;
    const char* tiles_line;
  };
  const std::vector<Case> cases = {
      {"images_only",
       {{"asset", {{"version", "2.0"}}}, {"images", {{{"uri", png_data_uri()}}}}},
       "yelt-cli: the gltf input holds no scene, so no triangle mesh to write\n"},
      {"scene_without_nodes",
       {{"asset", {{"version", "2.0"}}}, {"scene", 0}, {"scenes", {json::object()}}},
       "yelt-cli: the gltf input holds no triangle mesh\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path input = dir / "in" / "nothing.gltf";
    write_file(input, c.doc.dump());
    ASSERT_EQ(validate_gltf(input)["issues"]["numErrors"], 0);
    for (const std::string target : {"glb", "gltf"}) {
      const fs::path output = dir / ("attempt-" + target) / ("artifact." + target);
      const EngineRun run = convert(dir.path(), input, "gltf", target, output);
      ASSERT_TRUE(run.status.success()) << target << ": " << run.stderr_text;
      const json report = validate_gltf(output);
      EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"]["messages"].dump();
      const json out = target == "glb" ? glb_json(output) : json::parse(read_file(output));
      EXPECT_EQ(out.value("images", json::array()).size(), c.doc.value("images", json::array()).size());
    }
    const EngineRun run = convert(dir.path(), input, "gltf", "3dtiles", dir / "attempt-tiles" / "artifact");
    EXPECT_EQ(run.status.code, 1);
    EXPECT_EQ(run.stderr_text, c.tiles_line);
  }
}

// An accessor without a view may claim any number of elements without a byte
// behind them: one far larger than a mesh has is refused before it is
// spread out for the mesh reader.
TEST(EngineGltfValidHuge, PositionsWithoutDataBeyondAnyMeshAreRefused) {
  TempDir dir;
  json doc = textured_triangle_gltf();
  doc["materials"] = {{{"name", "plain"}}};
  doc["meshes"][0]["primitives"][0]["attributes"].erase("TEXCOORD_0");
  doc["accessors"][0].erase("bufferView");
  doc["accessors"][0]["count"] = 40000000;
  const fs::path input = dir / "in" / "huge.gltf";
  write_file(input, doc.dump());
  const EngineRun run = convert(dir.path(), input, "gltf", "3dtiles", dir / "attempt" / "artifact");
  EXPECT_EQ(run.status.code, 1);
  EXPECT_EQ(run.stderr_text,
            "yelt-cli: accessor 0 has 40000000 elements, more than the engine reads whole (67108864 numbers)\n");
}

// Together, accessors without a view may claim more than each may alone: four
// of 4.5 million numbers each cost a few hundred bytes of JSON and are refused
// before any is spread out on the way to 3D Tiles. The probe and a change of
// container spread out none of them: the probe counts them, the container
// keeps the document whole.
TEST(EngineGltfValidHuge, PositionsWithoutDataBeyondTheFileBudgetAreRefused) {
  TempDir dir;
  json doc = textured_triangle_gltf();
  doc["materials"] = {{{"name", "plain"}}};
  doc["accessors"] = json::array();
  doc["meshes"][0]["primitives"] = json::array();
  for (int i = 0; i < 4; ++i) {
    doc["accessors"].push_back(
        {{"componentType", 5126}, {"count", 1500000}, {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {0, 0, 0}}});
    doc["meshes"][0]["primitives"].push_back({{"attributes", {{"POSITION", i}}}, {"material", 0}});
  }
  doc.erase("bufferViews");
  doc.erase("buffers");
  const fs::path input = dir / "in" / "claims.gltf";
  write_file(input, doc.dump());
  EXPECT_EQ(validate_gltf(input)["issues"]["numErrors"], 0);
  const std::string refusal =
      "the glTF document's accessors without a bufferView claim more than 16777216 numbers in all, more than the engine "
      "makes up for one file";

  const EngineRun tiles = convert(dir.path(), input, "gltf", "3dtiles", dir / "attempt" / "artifact");
  EXPECT_EQ(tiles.status.code, 1) << tiles.status.describe();
  EXPECT_EQ(tiles.stderr_text, "yelt-cli: " + refusal + "\n");
  const fs::path record = dir / "probe.json";
  const EngineRun probed = probe(input, record);
  ASSERT_TRUE(probed.status.success()) << probed.stderr_text;
  EXPECT_EQ(probed.result["vertex_count"], 6000000);
  EXPECT_EQ(probed.result["triangle_count"], 2000000);
  EXPECT_EQ(probed.result["bounding_box"], json({{"min", {0, 0, 0}}, {"max", {0, 0, 0}}}));

  const fs::path glb = dir / "attempt-glb" / "artifact.glb";
  const EngineRun whole = convert(dir.path(), input, "gltf", "glb", glb);
  ASSERT_TRUE(whole.status.success()) << whole.stderr_text;
  EXPECT_EQ(whole.result["vertex_count"], 6000000);
  EXPECT_EQ(glb_json(glb)["accessors"], doc["accessors"]);
  EXPECT_EQ(validate_gltf(glb)["issues"]["numErrors"], 0);
}

}  // namespace
}  // namespace yelt::testing
