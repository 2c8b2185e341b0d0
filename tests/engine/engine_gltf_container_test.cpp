// glb and gltf into each other: the document arrives whole (skins,
// animations, morph targets, cameras, extensions, extras), every buffer and
// image inside the one output file with its bytes unchanged, and nothing is
// read from outside the input's folder.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "common/percent_decoding.h"
#include "engine/engine_fixtures.h"
#include "jobs/artifacts/output_validation.h"
#include "mesh/data_uri.h"
#include "support/temp_dir.h"

namespace yelt::testing {
namespace {
namespace fs = std::filesystem;

// A document with the bytes of each of its buffers.
struct GltfContents {
  json doc;
  std::vector<std::string> buffers;
};

GltfContents load_gltf(const fs::path& file) {
  GltfContents out;
  const std::string bytes = read_file(file);
  if (file.extension() == ".glb") {
    out.doc = glb_json(file);
    uint32_t json_length = 0;
    uint32_t bin_length = 0;
    std::memcpy(&json_length, bytes.data() + 12, 4);
    std::memcpy(&bin_length, bytes.data() + 20 + json_length, 4);
    out.buffers.push_back(bytes.substr(20 + json_length + 8, bin_length));
  } else {
    out.doc = json::parse(bytes);
  }
  for (size_t i = out.buffers.size(); i < out.doc.value("buffers", json::array()).size(); ++i) {
    if (!out.doc["buffers"][i].contains("uri")) {  // a compression fallback holds no bytes
      out.buffers.emplace_back();
      continue;
    }
    const std::string uri = out.doc["buffers"][i]["uri"];
    const auto data = engine::mesh::decode_data_uri(uri);
    out.buffers.push_back(data ? data->bytes : read_file(file.parent_path() / percent_decode(uri)));
  }
  return out;
}

std::string view_bytes(const GltfContents& g, size_t view) {
  const json& v = g.doc["bufferViews"][view];
  return g.buffers[v["buffer"].get<size_t>()].substr(v.value("byteOffset", 0), v["byteLength"].get<size_t>());
}

std::string image_bytes(const GltfContents& g, size_t image, const fs::path& file) {
  const json& i = g.doc["images"][image];
  if (i.contains("bufferView")) return view_bytes(g, i["bufferView"]);
  const std::string uri = i["uri"];
  if (const auto data = engine::mesh::decode_data_uri(uri)) return data->bytes;
  return read_file(file.parent_path() / percent_decode(uri));
}

// What the validator counts, which a change of container must not alter.
json counted(const json& report) {
  json out = json::object();
  for (const char* key : {"animationCount", "materialCount", "hasMorphTargets", "hasSkins", "hasTextures", "drawCallCount",
                          "totalVertexCount", "totalTriangleCount", "maxUVs", "maxInfluences", "extensionsUsed",
                          "extensionsRequired"}) {
    out[key] = report["info"].value(key, json());
  }
  return out;
}

struct ContainerCase {
  const char* name;
  std::function<fs::path(const fs::path&)> make;
};

void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }

class EngineGltfContainer : public ::testing::TestWithParam<std::tuple<ContainerCase, std::string>> {};

TEST_P(EngineGltfContainer, DocumentKeptWholeWithEveryResourceInside) {
  const auto& [input_case, target] = GetParam();
  TempDir dir;
  const fs::path input = input_case.make(dir / "in");
  const fs::path output = dir / "attempt" / ("artifact." + target);
  const EngineRun run = convert(dir.path(), input, input.extension().string().substr(1), target, output);
  ASSERT_TRUE(run.status.success()) << run.status.describe() << ": " << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_TRUE(output_is_valid(output.string(), target));

  const json before = validate_gltf(input, true);
  const json after = validate_gltf(output);
  EXPECT_EQ(before["issues"]["numErrors"], 0) << before["issues"]["messages"].dump();
  EXPECT_EQ(after["issues"]["numErrors"], 0) << after["issues"]["messages"].dump();
  EXPECT_EQ(after["issues"]["numWarnings"], 0) << after["issues"]["messages"].dump();
  EXPECT_EQ(counted(after), counted(before));
  EXPECT_EQ(after["info"]["animationCount"], 1);
  EXPECT_EQ(after["info"]["hasSkins"], true);
  EXPECT_EQ(after["info"]["hasMorphTargets"], true);

  const GltfContents in = load_gltf(input);
  const GltfContents out = load_gltf(output);
  // Everything but the storage of the bytes is the input's, member for member.
  for (const auto& [key, value] : in.doc.items()) {
    if (key == "buffers" || key == "bufferViews" || key == "images") continue;
    EXPECT_EQ(out.doc[key], value) << key;
  }
  for (const auto& [key, value] : out.doc.items()) EXPECT_TRUE(in.doc.contains(key)) << key;
  ASSERT_EQ(out.doc["buffers"].size(), 1u);
  EXPECT_EQ(out.doc["buffers"][0].contains("uri"), target == "gltf");
  for (size_t v = 0; v < in.doc["bufferViews"].size(); ++v) {
    EXPECT_EQ(view_bytes(out, v), view_bytes(in, v)) << "bufferView " << v;
    EXPECT_EQ(out.doc["bufferViews"][v].value("target", 0), in.doc["bufferViews"][v].value("target", 0));
  }
  ASSERT_EQ(out.doc["images"].size(), in.doc["images"].size());
  for (size_t i = 0; i < in.doc["images"].size(); ++i) {
    const json& image = out.doc["images"][i];
    EXPECT_FALSE(image.contains("uri")) << image;
    EXPECT_EQ(image["mimeType"], "image/png");
    EXPECT_EQ(image["name"], in.doc["images"][i]["name"]);
    EXPECT_EQ(image_bytes(out, i, output), image_bytes(in, i, input)) << "image " << i;
  }

  const json& result = run.result;
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["mesh_count"], 2);
  EXPECT_EQ(result["material_count"], 2);
  EXPECT_EQ(result["texture_count"], 2);
  EXPECT_EQ(result["node_count"], 4);
  EXPECT_EQ(result["triangle_count"], 2);
  EXPECT_EQ(result["vertex_count"], 6);
  EXPECT_EQ(result["warnings"], json::array());
  EXPECT_EQ(hidden_entries(output.parent_path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Directions, EngineGltfContainer,
    ::testing::Combine(::testing::Values(ContainerCase{"gltf", [](const fs::path& d) { return write_rich_gltf(d); }},
                                         ContainerCase{"glb", [](const fs::path& d) { return write_rich_glb(d); }}),
                       ::testing::Values("glb", "gltf")),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_to_" + std::get<1>(info.param); });

// A compressed view names its buffer a second time inside its extension; both
// must point at the same bytes once the buffers are one.
TEST(EngineGltfContainerViews, ExtensionBufferReferencesFollowTheirBytes) {
  TempDir dir;
  const fs::path input = write_rich_gltf(dir / "in", [](json& doc) {
    doc["extensionsUsed"].push_back("EXT_meshopt_compression");
    json& view = doc["bufferViews"][7];  // the animation's translations, in the second buffer
    view["extensions"]["EXT_meshopt_compression"] = {{"buffer", 1},          {"byteOffset", view["byteOffset"]},
                                                     {"byteLength", 24},     {"byteStride", 12},
                                                     {"count", 2},           {"mode", "ATTRIBUTES"}};
  });
  const fs::path output = dir / "attempt" / "artifact.glb";
  const EngineRun run = convert(dir.path(), input, "gltf", "glb", output);
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  const GltfContents in = load_gltf(input);
  const GltfContents out = load_gltf(output);
  const json& view = out.doc["bufferViews"][7];
  const json& compressed = view["extensions"]["EXT_meshopt_compression"];
  EXPECT_EQ(compressed["buffer"], 0);
  EXPECT_EQ(compressed["byteOffset"], view["byteOffset"]);
  EXPECT_EQ(compressed["byteLength"], 24);
  EXPECT_EQ(view_bytes(out, 7), view_bytes(in, 7));
}

// The stream bytes a compressed view's extension names.
std::string stream_bytes(const GltfContents& g, const json& stream) {
  return g.buffers[stream["buffer"].get<size_t>()].substr(stream.value("byteOffset", 0), stream["byteLength"].get<size_t>());
}

struct CompressedCase {
  const char* name;
  const char* extension;
  bool binary;
};

void PrintTo(const CompressedCase& c, std::ostream* os) { *os << c.name; }

class EngineGltfCompressed : public ::testing::TestWithParam<CompressedCase> {};

// Meshes a required compression holds pass whole between glb and gltf, their
// streams byte for byte and a fallback buffer without bytes kept as one. On
// the way to 3D Tiles a Draco stream is decoded (the triangle keeps its
// extent) and a meshopt one, which nothing here decodes, is refused naming
// the extension. The probe reads counts and the declared extent, no values.
TEST_P(EngineGltfCompressed, CarriedWholeBetweenContainersDecodedOrRefusedForTiles) {
  const CompressedCase& c = GetParam();
  TempDir dir;
  const fs::path input = write_compressed_triangle(dir / "in", c.extension, c.binary);
  const std::string source = c.binary ? "glb" : "gltf";
  const json before = validate_gltf(input);
  EXPECT_EQ(before["issues"]["numErrors"], 0) << before["issues"]["messages"].dump();
  const GltfContents in = load_gltf(input);

  for (const std::string target : {"glb", "gltf"}) {
    const fs::path output = dir / ("attempt-" + target) / ("artifact." + target);
    const EngineRun run = convert(dir.path(), input, source, target, output);
    ASSERT_TRUE(run.status.success()) << target << ": " << run.stderr_text;
    EXPECT_EQ(run.result["triangle_count"], 1);
    const json after = validate_gltf(output);
    EXPECT_EQ(after["issues"]["numErrors"], 0) << target << ": " << after["issues"]["messages"].dump();
    const GltfContents out = load_gltf(output);
    EXPECT_EQ(out.doc["extensionsRequired"], in.doc["extensionsRequired"]);
    EXPECT_EQ(out.doc["meshes"], in.doc["meshes"]);
    EXPECT_EQ(out.doc["accessors"], in.doc["accessors"]);
    ASSERT_EQ(out.doc["buffers"].size(), in.doc["buffers"].size()) << out.doc["buffers"];
    for (size_t v = 0; v < in.doc["bufferViews"].size(); ++v) {
      const json& was = in.doc["bufferViews"][v];
      const json& is = out.doc["bufferViews"][v];
      if (was.contains("extensions")) {
        // A view into the fallback stays there, at its offset; its stream follows its bytes.
        EXPECT_EQ(is["buffer"], 1);
        EXPECT_EQ(is.value("byteOffset", 0), was.value("byteOffset", 0));
        EXPECT_EQ(out.doc["buffers"][1], in.doc["buffers"][1]);
        EXPECT_EQ(stream_bytes(out, is["extensions"][c.extension]), stream_bytes(in, was["extensions"][c.extension]));
      } else {
        EXPECT_EQ(view_bytes(out, v), view_bytes(in, v));
      }
    }
  }

  const fs::path tiles = dir / "attempt-3dtiles" / "artifact";
  const EngineRun run = convert(dir.path(), input, source, "3dtiles", tiles);
  if (std::string(c.extension) == "KHR_draco_mesh_compression") {
    ASSERT_TRUE(run.status.success()) << run.stderr_text;
    EXPECT_EQ(run.result["triangle_count"], 1);
    const fs::path content = tiles / "tiles" / "0.glb";
    EXPECT_EQ(validate_gltf(content)["issues"]["numErrors"], 0);
    const json tile = glb_json(content);
    const json& positions = tile["accessors"][tile["meshes"][0]["primitives"][0]["attributes"]["POSITION"].get<size_t>()];
    EXPECT_EQ(positions["min"], json({0, 0, 0}));
    EXPECT_EQ(positions["max"], json({1, 1, 0}));
  } else {
    EXPECT_EQ(run.status.code, 1) << run.status.describe();
    EXPECT_NE(run.stderr_text.find("the " + source + " input uses EXT_meshopt_compression, which the engine does not decode"),
              std::string::npos)
        << run.stderr_text;
    EXPECT_EQ(run.result["success"], false);
    EXPECT_FALSE(fs::exists(tiles));
  }
  const fs::path record = dir / "probe.json";
  const EngineRun probed = probe(input, record);
  ASSERT_TRUE(probed.status.success()) << probed.stderr_text;
  EXPECT_EQ(probed.result["triangle_count"], 1);
  EXPECT_EQ(probed.result["vertex_count"], 3);
  EXPECT_EQ(probed.result["bounding_box"], json({{"min", {0, 0, 0}}, {"max", {1, 1, 0}}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineGltfCompressed,
                         ::testing::Values(CompressedCase{"draco_gltf", "KHR_draco_mesh_compression", false},
                                           CompressedCase{"draco_glb", "KHR_draco_mesh_compression", true},
                                           CompressedCase{"meshopt_glb", "EXT_meshopt_compression", true},
                                           CompressedCase{"meshopt_gltf", "EXT_meshopt_compression", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Draco streams of normalized integers (KHR_mesh_quantization beside Draco, as
// common glTF tools write by default) are decoded as their accessors say: the
// tiles hold the square where its node puts it, its normals and texture
// coordinates the fractions the integers stand for; the probe's extent too.
TEST(EngineGltfCompressedQuantized, DracoOfNormalizedIntegersReachesTheTiles) {
  for (const bool binary : {false, true}) {
    const std::string source = binary ? "glb" : "gltf";
    SCOPED_TRACE(source);
    TempDir dir;
    const fs::path input = write_quantized_draco_quad(dir / "in", binary);
    const json before = validate_gltf(input);
    EXPECT_EQ(before["issues"]["numErrors"], 0) << before["issues"]["messages"].dump();
    const fs::path tiles = dir / "attempt" / "artifact";
    const EngineRun run = convert(dir.path(), input, source, "3dtiles", tiles);
    ASSERT_TRUE(run.status.success()) << run.stderr_text;
    EXPECT_EQ(run.result["triangle_count"], 2);
    EXPECT_EQ(run.result["warnings"], json::array());
    const fs::path content = tiles / "tiles" / "0.glb";
    const json report = validate_gltf(content);
    EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"]["messages"].dump();
    const json tile = glb_json(content);
    ASSERT_EQ(tile["meshes"].size(), 1u);
    const json& attributes = tile["meshes"][0]["primitives"][0]["attributes"];
    const json& box = tile["accessors"][attributes["POSITION"].get<size_t>()];
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(box["min"][a].get<double>(), (std::array<double, 3>{1, 2, 3})[a], 1e-4) << "axis " << a;
      EXPECT_NEAR(box["max"][a].get<double>(), (std::array<double, 3>{5, 6, 3})[a], 1e-4) << "axis " << a;
    }
    const std::vector<double> positions = glb_accessor_values(content, attributes["POSITION"].get<size_t>());
    const std::vector<double> normals = glb_accessor_values(content, attributes["NORMAL"].get<size_t>());
    const std::vector<double> uvs = glb_accessor_values(content, attributes["TEXCOORD_0"].get<size_t>());
    ASSERT_EQ(positions.size(), 12u) << "the square's four corners";
    ASSERT_EQ(normals.size(), 12u);
    ASSERT_EQ(uvs.size(), 8u);
    for (size_t v = 0; v < 4; ++v) {
      EXPECT_NEAR(normals[v * 3], 0, 1e-6);
      EXPECT_NEAR(normals[v * 3 + 1], 0, 1e-6);
      EXPECT_NEAR(normals[v * 3 + 2], 1, 1e-6);
      // Corner (0 0) of the square has texture coordinates (0 1), corner (0 1) has (0 0).
      EXPECT_NEAR(uvs[v * 2], (positions[v * 3] - 1) / 4, 1e-4) << "corner " << v;
      EXPECT_NEAR(uvs[v * 2 + 1], 1 - (positions[v * 3 + 1] - 2) / 4, 1e-4) << "corner " << v;
    }
    // The probe reads the declared extent, in the integers' units, as the fractions they stand for.
    const EngineRun probed = probe(input, dir / "probe.json");
    ASSERT_TRUE(probed.status.success()) << probed.stderr_text;
    EXPECT_EQ(probed.result["triangle_count"], 2);
    EXPECT_EQ(probed.result["bounding_box"], json({{"min", {1, 2, 3}}, {"max", {5, 6, 3}}}));
  }
}

// A fallback buffer stands in for views whose bytes another buffer holds
// compressed: a document with fallbacks only has no bytes to give, and is
// refused rather than written with views into a buffer that is not there.
TEST(EngineGltfCompressedAlone, FallbacksWithoutAnyBytesAreRefused) {
  TempDir dir;
  json doc = json::parse(read_file(write_compressed_triangle(dir / "made", "EXT_meshopt_compression", false)));
  doc["buffers"].erase(0);
  for (auto& view : doc["bufferViews"]) {
    view["buffer"] = 0;
    view.erase("extensions");
  }
  const fs::path input = dir / "in" / "fallbacks.gltf";
  write_file(input, doc.dump());
  const EngineRun run = convert(dir.path(), input, "gltf", "glb", dir / "attempt" / "artifact.glb");
  EXPECT_EQ(run.status.code, 1) << run.status.describe();
  EXPECT_EQ(run.stderr_text, "yelt-cli: the glTF document's buffers hold no bytes, only compression fallbacks\n");
  EXPECT_FALSE(fs::exists(dir / "attempt" / "artifact.glb"));
}

// An image the input names but may not or cannot give is left out with a
// warning; its texture keeps no source and the other texture its own image.
struct ImageCase {
  const char* name;
  // Changes the input (written in the folder "in" beside "secret").
  std::function<void(const fs::path& in, json& doc)> edit;
  const char* warning;  // empty: the image is kept
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

const fs::path kAlbedo = fs::path("textures") / "albedo map.png";

std::vector<ImageCase> image_cases() {
  return {
      {"parent_path", [](const fs::path&, json& doc) { doc["images"][0]["uri"] = "../secret/secret.png"; },
       "image 0 (../secret/secret.png) lies outside the input's folder and was left out"},
      {"absolute_path",
       [](const fs::path& in, json& doc) { doc["images"][0]["uri"] = (in.parent_path() / "secret" / "secret.png").string(); },
       "lies outside the input's folder and was left out"},
      {"link_out",
       [](const fs::path& in, json&) {
         fs::remove(in / kAlbedo);
         fs::create_symlink("../../secret/secret.png", in / kAlbedo);
       },
       "image 0 (textures/albedo%20map.png) lies outside the input's folder and was left out"},
      {"file_url",
       [](const fs::path& in, json& doc) { doc["images"][0]["uri"] = "file://" + (in.parent_path() / "secret" / "secret.png").string(); },
       "is not a file inside the input's folder and was left out"},
      {"missing", [](const fs::path& in, json&) { fs::remove(in / kAlbedo); },
       "image 0 (textures/albedo%20map.png) is missing and was left out"},
      {"folder", [](const fs::path& in, json&) { fs::remove(in / kAlbedo); fs::create_directories(in / kAlbedo); },
       "image 0 (textures/albedo%20map.png) is not a file and was left out"},
      // A link that stays inside the folder is followed.
      {"link_inside",
       [](const fs::path& in, json&) {
         fs::create_directories(in / "shared");
         fs::rename(in / kAlbedo, in / "shared" / "albedo.png");
         fs::create_symlink("../shared/albedo.png", in / kAlbedo);
       },
       ""},
  };
}

class EngineGltfImageReference : public ::testing::TestWithParam<ImageCase> {};

TEST_P(EngineGltfImageReference, OutsideOrMissingImageIsLeftOutWithAWarning) {
  const ImageCase& c = GetParam();
  TempDir dir;
  const std::string secret = png_bytes(5, 3) + "secret file bytes";
  write_file(dir / "secret" / "secret.png", secret);
  json edited;
  const fs::path input = write_rich_gltf(dir / "in", [&](json& doc) { edited = doc; });
  c.edit(dir / "in", edited);
  write_file(input, edited.dump());
  const fs::path output = dir / "attempt" / "artifact.glb";

  const EngineRun run = convert(dir.path(), input, "gltf", "glb", output);
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  EXPECT_EQ(read_file(output).find(secret), std::string::npos) << "nothing from outside is embedded";
  const json report = validate_gltf(output);
  EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"]["messages"].dump();
  const json doc = glb_json(output);
  if (std::string(c.warning).empty()) {
    EXPECT_EQ(run.result["warnings"], json::array());
    EXPECT_EQ(doc["images"].size(), 2u);
    return;
  }
  ASSERT_EQ(run.result["warnings"].size(), 1u) << run.result["warnings"];
  EXPECT_NE(run.result["warnings"][0].get<std::string>().find(c.warning), std::string::npos) << run.result["warnings"];
  ASSERT_EQ(doc["images"].size(), 1u);
  EXPECT_EQ(doc["images"][0]["name"], "glow");
  EXPECT_FALSE(doc["textures"][0].contains("source"));
  EXPECT_EQ(doc["textures"][1]["source"], 0);
  EXPECT_EQ(doc["materials"], edited["materials"]);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineGltfImageReference, ::testing::ValuesIn(image_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace yelt::testing
