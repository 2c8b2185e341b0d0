// glTF documents that cannot be used as they stand are refused with a line
// naming the first problem, whichever output they were headed for; what is
// merely unusual (an extension no one knows, extras) passes whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "engine/engine_fixtures.h"
#include "mesh/data_uri.h"
#include "support/temp_dir.h"

namespace yelt::testing {
namespace {
namespace fs = std::filesystem;

struct InvalidCase {
  const char* name;
  std::function<void(json&)> edit;  // breaks the rich fixture document
  const char* reason;
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

// Draws the morphing mesh with indices 0, 1 and `last`, from a buffer of their own.
void add_indices(json& doc, uint16_t last) {
  const uint16_t indices[] = {0, 1, last, 0};
  const std::string bytes(reinterpret_cast<const char*>(indices), sizeof indices);
  doc["buffers"].push_back({{"byteLength", bytes.size()},
                            {"uri", "data:application/octet-stream;base64," + engine::mesh::base64_encode(bytes)}});
  doc["bufferViews"].push_back({{"buffer", doc["buffers"].size() - 1}, {"byteLength", 6}});
  doc["accessors"].push_back(
      {{"bufferView", doc["bufferViews"].size() - 1}, {"componentType", 5123}, {"count", 3}, {"type", "SCALAR"}});
  doc["meshes"][1]["primitives"][0]["indices"] = doc["accessors"].size() - 1;
}

// Substitutes, by a sparse accessor, `value` for element `at` of the last accessor (unsigned shorts).
void add_sparse_substitution(json& doc, uint16_t at, uint16_t value) {
  const uint16_t parts[] = {at, 0, value, 0};
  const std::string bytes(reinterpret_cast<const char*>(parts), sizeof parts);
  doc["buffers"].push_back({{"byteLength", bytes.size()},
                            {"uri", "data:application/octet-stream;base64," + engine::mesh::base64_encode(bytes)}});
  const size_t buffer = doc["buffers"].size() - 1;
  doc["bufferViews"].push_back({{"buffer", buffer}, {"byteLength", 2}});
  doc["bufferViews"].push_back({{"buffer", buffer}, {"byteOffset", 4}, {"byteLength", 2}});
  const size_t views = doc["bufferViews"].size();
  doc["accessors"].back()["sparse"] = {{"count", 1},
                                       {"indices", {{"bufferView", views - 2}, {"componentType", 5123}}},
                                       {"values", {{"bufferView", views - 1}}}};
}

// Puts into the morph target's accessor (3 elements) sparse values at elements `at`.
void add_sparse_values(json& doc, const std::vector<uint16_t>& at) {
  std::string bytes(reinterpret_cast<const char*>(at.data()), at.size() * sizeof(uint16_t));
  bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
  const size_t values_offset = bytes.size();
  for (size_t i = 0; i < at.size(); ++i) {
    const float lift[] = {0, 0, 1};
    bytes.append(reinterpret_cast<const char*>(lift), sizeof lift);
  }
  doc["buffers"].push_back({{"byteLength", bytes.size()},
                            {"uri", "data:application/octet-stream;base64," + engine::mesh::base64_encode(bytes)}});
  const size_t buffer = doc["buffers"].size() - 1;
  doc["bufferViews"].push_back({{"buffer", buffer}, {"byteLength", at.size() * sizeof(uint16_t)}});
  doc["bufferViews"].push_back(
      {{"buffer", buffer}, {"byteOffset", values_offset}, {"byteLength", bytes.size() - values_offset}});
  const size_t views = doc["bufferViews"].size();
  doc["accessors"][4]["sparse"] = {{"count", at.size()},
                                   {"indices", {{"bufferView", views - 2}, {"componentType", 5123}}},
                                   {"values", {{"bufferView", views - 1}}}};
}

// A count whose run of 12 or 4 bytes apart comes to 2^64: the byte count wraps to 0.
constexpr uint64_t kWrappingCount = uint64_t{1} << 62;

// Adds an accessor of `count` elements of `type` over bufferView 0 (36 bytes) and answers its index.
size_t add_accessor_over_view_0(json& doc, uint64_t count, int component, const char* type) {
  doc["accessors"].push_back({{"bufferView", 0}, {"componentType", component}, {"count", count}, {"type", type}});
  return doc["accessors"].size() - 1;
}

std::vector<InvalidCase> invalid_cases() {
  return {
      {"node_loop", [](json& d) { d["nodes"][1]["children"] = {2}; d["nodes"][2]["children"] = {1}; },
       "node 1 is its own ancestor"},
      {"node_own_child", [](json& d) { d["nodes"][3]["children"] = {3}; }, "node 3 is its own child"},
      {"node_with_two_parents", [](json& d) { d["nodes"][0]["children"] = {2}; d["nodes"][1]["children"] = {2}; },
       "node 2 is a child of both node 0 and node 1"},
      {"scene_root_is_a_child", [](json& d) { d["nodes"][0]["children"] = {2}; },
       "scene 0 names node 2 as a root, but it is a child of node 0"},
      {"accessor_longer_than_its_view", [](json& d) { d["accessors"][0]["count"] = 30; },
       "accessor 0 reaches byte 360 of bufferView 0, which holds 36"},
      {"unused_accessor_whose_length_wraps", [](json& d) { add_accessor_over_view_0(d, kWrappingCount, 5126, "VEC3"); },
       "accessor 8 (4611686018427387904 elements) cannot fit in bufferView 0, which holds 36 bytes"},
      {"index_accessor_whose_length_wraps",
       [](json& d) { d["meshes"][1]["primitives"][0]["indices"] = add_accessor_over_view_0(d, kWrappingCount, 5125, "SCALAR"); },
       "accessor 8 (4611686018427387904 elements) cannot fit in bufferView 0, which holds 36 bytes"},
      {"sparse_count_whose_length_wraps",
       [](json& d) {
         add_sparse_values(d, {0});
         d["accessors"].push_back({{"componentType", 5126}, {"count", kWrappingCount}, {"type", "VEC3"},
                                   {"sparse", d["accessors"][4]["sparse"]}});
         d["accessors"][4].erase("sparse");
         json& sparse = d["accessors"].back()["sparse"];
         sparse["count"] = kWrappingCount;
         sparse["indices"]["componentType"] = 5125;
       },
       "accessor 8's sparse indices (4611686018427387904 elements) cannot fit in bufferView"},
      {"view_past_its_buffer", [](json& d) { d["bufferViews"][1]["byteOffset"] = 4000; },
       "bufferView 1 reaches byte 4024 of buffer 0"},
      {"index_past_the_vertices", [](json& d) { add_indices(d, 7); },
       "mesh 1 primitive 0's index 2 is 7, but the primitive has 3 vertices"},
      {"index_equal_to_the_vertex_count", [](json& d) { add_indices(d, 3); },
       "mesh 1 primitive 0's index 2 is 3, but the primitive has 3 vertices"},
      {"sparse_index_value_past_the_vertices", [](json& d) { add_indices(d, 2); add_sparse_substitution(d, 2, 7); },
       "mesh 1 primitive 0's index 2 is 7, but the primitive has 3 vertices"},
      {"sparse_index_past_the_count", [](json& d) { add_sparse_values(d, {3}); },
       "accessor 4's sparse index 0 is 3, but the accessor has 3 elements"},
      {"sparse_indices_not_increasing", [](json& d) { add_sparse_values(d, {1, 1}); },
       "accessor 4's sparse indices do not increase at index 1"},
      {"mesh_without_primitives", [](json& d) { d["meshes"][1].erase("primitives"); }, "mesh 1 has no primitives"},
      {"mesh_reference_to_nothing", [](json& d) { d["nodes"][0]["mesh"] = 9; },
       "node 0's mesh names mesh 9, which does not exist"},
      {"default_scene_that_does_not_exist", [](json& d) { d["scene"] = 4; },
       "the document's scene names scene 4, which does not exist"},
      {"component_type_as_text", [](json& d) { d["accessors"][1]["componentType"] = "5126"; },
       "accessor 1's componentType is not a whole number"},
      {"unknown_accessor_type", [](json& d) { d["accessors"][1]["type"] = "VEC7"; }, "accessor 1's type is not one of"},
      {"attributes_of_unequal_counts", [](json& d) { d["accessors"][1]["count"] = 2; },
       "mesh 0 primitive 0's attribute TEXCOORD_0 has 2 elements where the others have 3"},
      {"animation_without_channels", [](json& d) { d["animations"][0].erase("channels"); },
       "animation 0 has no channels"},
  };
}

class EngineGltfInvalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(EngineGltfInvalid, RefusedWithTheFirstProblemNamed) {
  const InvalidCase& c = GetParam();
  TempDir dir;
  const fs::path input = write_rich_gltf(dir / "in", c.edit);
  // The Khronos validator finds the same document unusable.
  const json report = validate_gltf(input, true);
  EXPECT_GT(report["issues"]["numErrors"].get<int>(), 0) << c.name;

  for (const std::string target : {"glb", "gltf", "3dtiles"}) {
    const fs::path output = dir / ("attempt-" + target) / "artifact";
    const EngineRun run = convert(dir.path(), input, "gltf", target, output);
    EXPECT_EQ(run.status.code, 1) << target << ": " << run.status.describe() << " " << run.stderr_text;
    EXPECT_EQ(run.stderr_text.rfind("yelt-cli: the glTF document is not valid: ", 0), 0u) << run.stderr_text;
    EXPECT_EQ(std::count(run.stderr_text.begin(), run.stderr_text.end(), '\n'), 1) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(c.reason), std::string::npos) << target << ": " << run.stderr_text;
    EXPECT_EQ(run.result["success"], false);
    EXPECT_FALSE(fs::exists(output)) << target;
  }
  // The input probe reads the same document and says the same.
  const fs::path record = dir / "probe.json";
  const EngineRun probed = probe(input, record);
  EXPECT_EQ(probed.status.code, 1) << probed.status.describe() << " " << probed.stderr_text;
  EXPECT_EQ(probed.result["ok"], false);
  EXPECT_NE(probed.result.value("error", "").find(c.reason), std::string::npos) << probed.result;
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineGltfInvalid, ::testing::ValuesIn(invalid_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An extension no reader here knows, with extras beside it, is neither refused
// nor trimmed: the output carries both exactly as written.
TEST(EngineGltfUnusual, UnknownExtensionAndExtrasPassWhole) {
  TempDir dir;
  const json extension = {{"anything", {1, {{"deep", {true, nullptr}}}}}};
  const fs::path input = write_rich_gltf(dir / "in", [&](json& d) {
    d["extensionsUsed"].push_back("EXT_made_up_for_this_test");
    d["nodes"][2]["extensions"] = {{"EXT_made_up_for_this_test", extension}};
    d["nodes"][2]["extras"] = {{"label", "joint"}, {"list", {1, 2, 3}}};
    d["meshes"][1]["primitives"][0]["extras"] = json::array({"kept"});
  });
  for (const std::string target : {"glb", "gltf"}) {
    const fs::path output = dir / "attempt" / ("artifact." + target);
    const EngineRun run = convert(dir.path(), input, "gltf", target, output);
    ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.stderr_text;
    const json doc = target == "glb" ? glb_json(output) : json::parse(read_file(output));
    EXPECT_EQ(doc["nodes"][2]["extensions"]["EXT_made_up_for_this_test"], extension);
    EXPECT_EQ(doc["nodes"][2]["extras"]["list"], json({1, 2, 3}));
    EXPECT_EQ(doc["meshes"][1]["primitives"][0]["extras"], json::array({"kept"}));
    EXPECT_EQ(validate_gltf(output)["issues"]["numErrors"], 0);
  }
}

}  // namespace
}  // namespace yelt::testing
