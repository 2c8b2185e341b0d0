// The manifest names only what the engine performs; the probe describes each
// kind of input and fails clearly on what it cannot read.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "engine/engine_fixtures.h"
#include "engine_directions.h"
#include "mesh/data_uri.h"
#include "support/temp_dir.h"

namespace yelt::testing {
namespace {
namespace fs = std::filesystem;

// The exit status comes from run_engine; the manifest itself is parsed from a second run whose
// standard output is captured. Each direction must name a listed input and output format and carry
// one of two statuses. Its id must be source-to-target, so obj and 3dtiles give "obj-to-3dtiles",
// and it must appear only once.
TEST(EngineManifest, ListsPerformedDirectionsWithHonestStatuses) {
  const EngineRun run = run_engine({"info", "--engine-manifest"});
  ASSERT_TRUE(run.status.success());
  SpawnOptions options;
  options.program = engine_path();
  options.args = {"info", "--engine-manifest"};
  options.stdout_mode = ChildOutput::kCapture;
  auto captured = run_and_capture(options);
  ASSERT_TRUE(captured);
  // json::parse throws on malformed text, so a manifest that is not JSON fails the test here.
  const json manifest = json::parse(captured->stdout_text);
  const json& directions = manifest["metadata"]["capability_directions"];
  ASSERT_TRUE(directions.is_array());
  // Sets let count() test membership; a format listed twice in the manifest collapses to one
  // entry.
  std::set<std::string> inputs(manifest["formats"]["inputs"].begin(), manifest["formats"]["inputs"].end());
  std::set<std::string> outputs(manifest["formats"]["outputs"].begin(), manifest["formats"]["outputs"].end());
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& d : directions) {
    const std::string source = d["source"], target = d["target"];
    EXPECT_TRUE(inputs.count(source)) << source;
    EXPECT_TRUE(outputs.count(target)) << target;
    EXPECT_TRUE(d["status"] == "implemented" || d["status"] == "validated") << d;
    EXPECT_EQ(d["id"], source + "-to-" + target);
    EXPECT_TRUE(d["via"].is_array());
    EXPECT_TRUE(d["validation"].is_string());
    // emplace returns false in .second when the pair is already present, so a repeated source and
    // target pair fails here.
    EXPECT_TRUE(pairs.emplace(source, target).second) << "listed once: " << d;
  }
  // Every mesh direction of this stage, and nothing the mesh side cannot do.
  for (const char* source : {"glb", "gltf", "obj", "fbx"}) {
    // This requires twelve pairs, each of the four mesh sources to glb, gltf and 3dtiles, and
    // forbids the four targets on the next line for every mesh source.
    for (const char* target : {"glb", "gltf", "3dtiles"}) EXPECT_TRUE(pairs.count({source, target})) << source << target;
    for (const char* target : {"udbx", "obj", "fbx", "cesium-terrain"}) EXPECT_FALSE(pairs.count({source, target}));
  }
  // The manifest and the dispatcher read one table.
  EXPECT_EQ(directions.size(), engine::engine_directions().size());
}

// make builds the input under the directory it is given and returns the file's path; format and
// triangles are the values the probe report must give for it.
struct ProbeCase {
  const char* name;
  std::function<fs::path(const fs::path&)> make;
  const char* format;
  unsigned triangles;
};

// Test names and failure lines show the case by its name.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class EngineProbe : public ::testing::TestWithParam<ProbeCase> {};

// The report path goes to the engine as --output and to run_engine, whose result is then checked
// as the report.
TEST_P(EngineProbe, DescribesMeshInput) {
  const ProbeCase& c = GetParam();
  TempDir dir;
  const fs::path input = c.make(dir / "in");
  const EngineRun run = run_engine({"probe", "--input", input.string(), "--output", (dir / "probe.json").string()},
                                   dir / "probe.json");
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  const json& doc = run.result;
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["format"], c.format);
  EXPECT_EQ(doc["kind"], "mesh");
  EXPECT_EQ(doc["size_bytes"], fs::file_size(input));
  EXPECT_EQ(doc["triangle_count"], c.triangles);
  EXPECT_TRUE(doc["crs"].is_null());
  ASSERT_TRUE(doc.contains("bounding_box"));
  // Only the box's order is checked here, min at most max on each axis, not its values.
  for (int a = 0; a < 3; ++a) EXPECT_LE(doc["bounding_box"]["min"][a].get<double>(), doc["bounding_box"]["max"][a].get<double>());
}

// The glb and fbx cases export the same hierarchy glTF through assimp under the format ids "glb2"
// and "fbxa", so they expect the same 3 triangles as the gltf case; the last lambda names each
// instance by its case name.
INSTANTIATE_TEST_SUITE_P(
    Inputs, EngineProbe,
    ::testing::Values(
        ProbeCase{"obj", [](const fs::path& d) { return write_textured_obj(d); }, "obj", 12},
        ProbeCase{"gltf", [](const fs::path& d) { return write_hierarchy_gltf(d); }, "gltf", 3},
        ProbeCase{"glb", [](const fs::path& d) { return export_with_assimp(write_hierarchy_gltf(d / "s"), d / "h.glb", "glb2"); },
                  "glb", 3},
        ProbeCase{"fbx", [](const fs::path& d) { return export_with_assimp(write_hierarchy_gltf(d / "s"), d / "h.fbx", "fbxa"); },
                  "fbx", 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineProbe, BoundingBoxFollowsTheHierarchyAndTexturesAreListed) {
  TempDir dir;
  const EngineRun gltf = run_engine({"probe", "--input", write_hierarchy_gltf(dir / "in").string(), "--output",
                                     (dir / "probe.json").string()},
                                    dir / "probe.json");
  ASSERT_TRUE(gltf.status.success());
  // The roof sits at x 10, scaled twice: its quad reaches x 14 and y 9.
  EXPECT_EQ(gltf.result["bounding_box"]["max"][0], 14.0);
  EXPECT_EQ(gltf.result["bounding_box"]["max"][1], 9.0);

  const EngineRun obj = run_engine({"probe", "--input", write_textured_obj(dir / "obj", false).string(), "--output",
                                    (dir / "probe2.json").string()},
                                   dir / "probe2.json");
  ASSERT_TRUE(obj.status.success()) << "a missing texture is reported, not fatal to a probe";
  // The texture is listed as neither embedded nor found, yet the probe succeeded above.
  EXPECT_EQ(obj.result["textures"], json::array({{{"name", "tex.png"}, {"embedded", false}, {"found", false}}}));
}

// A glTF is probed from its document: the box covers every position as placed
// (a rotation turns it, a sparse substitution moves a vertex), read a run at a time.
TEST(EngineProbe, GltfBoxFollowsRotationAndSparsePositions) {
  TempDir dir;
  json doc = textured_triangle_gltf();
  doc["materials"] = {{{"name", "plain"}}};
  // Element 1, (1, 0, 0), becomes (2, 0, 0).
  const uint16_t at[] = {1, 0};
  const float moved[] = {2, 0, 0};
  std::string bytes(reinterpret_cast<const char*>(at), sizeof at);
  bytes.append(reinterpret_cast<const char*>(moved), sizeof moved);
  doc["buffers"].push_back({{"byteLength", bytes.size()},
                            {"uri", "data:application/octet-stream;base64," + engine::mesh::base64_encode(bytes)}});
  // The sparse block below refers to these two views as 2 and 3, in the order they are pushed
  // here.
  doc["bufferViews"].push_back({{"buffer", 1}, {"byteLength", 2}});
  doc["bufferViews"].push_back({{"buffer", 1}, {"byteOffset", 4}, {"byteLength", 12}});
  doc["accessors"][0]["sparse"] = {
      {"count", 1}, {"indices", {{"bufferView", 2}, {"componentType", 5123}}}, {"values", {{"bufferView", 3}}}};
  // The accessor's max is raised to take in the substituted x of 2, so the validator below reports
  // no errors.
  doc["accessors"][0]["max"] = {2, 1, 0};
  // A quarter turn about z, then 10 along x.
  doc["nodes"][0]["rotation"] = {0, 0, std::sqrt(0.5), std::sqrt(0.5)};
  doc["nodes"][0]["translation"] = {10, 0, 0};
  const fs::path input = dir / "in" / "turned.gltf";
  write_file(input, doc.dump());
  EXPECT_EQ(validate_gltf(input)["issues"]["numErrors"], 0);

  const EngineRun run = probe(input, dir / "probe.json");
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  // Substituting a position changes no counts: still one triangle over three vertices.
  EXPECT_EQ(run.result["triangle_count"], 1);
  EXPECT_EQ(run.result["vertex_count"], 3);
  const double expected_min[] = {9, 0, 0};
  const double expected_max[] = {10, 2, 0};
  for (int a = 0; a < 3; ++a) {
    // The tolerance is needed because √½ is rounded, so the turned coordinates are not exact.
    EXPECT_NEAR(run.result["bounding_box"]["min"][a].get<double>(), expected_min[a], 1e-9) << a;
    EXPECT_NEAR(run.result["bounding_box"]["max"][a].get<double>(), expected_max[a], 1e-9) << a;
  }
}

TEST(EngineProbe, UnreadableInputsFailWithADescription) {
  TempDir dir;
  write_file(dir / "notes.txt", "hello");
  // This file begins like a binary FBX and then holds garbage, so the failure comes from parsing
  // rather than from the extension.
  write_file(dir / "broken.fbx", "Kaydara FBX Binary  \0garbage");
  // A glb whose JSON chunk claims 2 GiB is refused from its header.
  const fs::path oversized = write_glb_declaring(dir / "glb", true, 0x80000000u);
  for (const fs::path& input : {dir / "absent.glb", dir / "notes.txt", dir / "broken.fbx", oversized}) {
    const EngineRun run = run_engine({"probe", "--input", input.string(), "--output", (dir / "probe.json").string()},
                                     dir / "probe.json");
    // Every failure must still exit 1 and leave a report with ok false and a textual error.
    EXPECT_EQ(run.status.code, 1) << input;
    EXPECT_EQ(run.result["ok"], false) << input;
    EXPECT_TRUE(run.result["error"].is_string());
    // rfind with position 0 only matches at the start, so this is a starts-with test for the
    // prefix.
    EXPECT_EQ(run.stderr_text.rfind("yelt-cli: ", 0), 0u);
    if (input == oversized) {
      EXPECT_NE(run.stderr_text.find("its JSON chunk declares 2147483648 bytes"), std::string::npos) << run.stderr_text;
    }
  }
}

}  // namespace
}  // namespace yelt::testing
