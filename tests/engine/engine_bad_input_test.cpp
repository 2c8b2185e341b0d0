// Inputs and requests the engine must refuse: a non-zero exit, one clear line
// on standard error, a result record saying so, and nothing at the output path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <sstream>
#include <functional>
#include <thread>

#include "cancellation.h"
#include "common/engine_files.h"
#include "engine/engine_fixtures.h"
#include "mesh/data_uri.h"
#include "mesh/glb_container.h"
#include "output_staging.h"
#include "support/temp_dir.h"

namespace yelt::testing {
namespace {
namespace fs = std::filesystem;

struct BadCase {
  const char* name;
  // Prepares the input in the folder and answers it.
  std::function<fs::path(const fs::path&)> make;
  const char* src;  // "" sends null
  const char* dst;
  json params;
  int exit_code;
  const char* reason;  // part of the one-line reason
};

// Test names and failure lines show the case by its name.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

fs::path truncated_glb(const fs::path& dir) {
  const fs::path whole = export_with_assimp(write_textured_obj(dir / "src"), dir / "whole.glb", "glb2");
  const std::string bytes = read_file(whole);
  write_file(dir / "cut.glb", bytes.substr(0, bytes.size() / 2));
  return dir / "cut.glb";
}

// The rich glTF of the fixtures with a file outside its folder to be pulled in.
fs::path rich_gltf_naming(const fs::path& dir, const std::string& buffer_uri) {
  write_file(dir.parent_path() / "secret" / "outside.bin", std::string(4096, 'S'));
  return write_rich_gltf(dir, [&](json& doc) { doc["buffers"][0]["uri"] = buffer_uri; });
}

// The rich glTF with its geometry buffer replaced by what `place` puts there.
fs::path rich_gltf_placing(const fs::path& dir, const std::function<void(const fs::path& buffer)>& place) {
  const fs::path input = rich_gltf_naming(dir, "data/geometry.bin");
  fs::remove(dir / "data" / "geometry.bin");
  place(dir / "data" / "geometry.bin");
  return input;
}

// The quantized Draco square of the fixtures as a gltf, with its document and
// its stream's bytes changed by `damage`.
fs::path damaged_draco_quad(const fs::path& dir, const std::function<void(json& doc, std::string& stream)>& damage) {
  const fs::path input = write_quantized_draco_quad(dir, false);
  json doc = json::parse(read_file(input));
  std::string stream = engine::mesh::decode_data_uri(doc["buffers"][0]["uri"].get<std::string>()).value().bytes;
  damage(doc, stream);
  doc["buffers"][0]["uri"] = engine::mesh::octet_stream_data_uri(stream);
  write_file(input, doc.dump());
  return input;
}

json& draco_attributes(json& doc) {
  return doc["meshes"][0]["primitives"][0]["extensions"]["KHR_draco_mesh_compression"]["attributes"];
}

// A glTF or glb whose extras nest 200,000 levels (about 400 KB): JSON
// readers that recurse per level run out of stack on it.
fs::path deep_json_model(const fs::path& dir, bool binary) {
  constexpr int kLevels = 200000;
  fs::create_directories(dir);
  const std::string text = R"({"asset":{"version":"2.0"},"extras":)" + std::string(kLevels, '[') +
                           std::string(kLevels, ']') + "}";
  if (!binary) {
    write_file(dir / "deep.gltf", text);
    return dir / "deep.gltf";
  }
  std::ostringstream glb;
  engine::mesh::write_glb(glb, text, {});
  write_file(dir / "deep.glb", glb.str());
  return dir / "deep.glb";
}
fs::path deep_json_gltf(const fs::path& dir) { return deep_json_model(dir, false); }
fs::path deep_json_glb(const fs::path& dir) { return deep_json_model(dir, true); }

// A one-triangle glb whose first vertex lies at infinity.
fs::path infinite_glb(const fs::path& dir) {
  std::string bytes = read_file(write_nested_gltf(dir, 1, true));
  const float infinity = std::numeric_limits<float>::infinity();
  std::memcpy(bytes.data() + bytes.size() - 36, &infinity, sizeof infinity);  // the binary chunk holds the 9 floats
  write_file(dir / "infinite.glb", bytes);
  return dir / "infinite.glb";
}

// A scene under `depth` nested nodes, written by assimp's FBX exporter
// ("fbx" binary, "fbxa" text).
fs::path nested_fbx(const fs::path& dir, int depth, const char* exporter) {
  return export_with_assimp(write_nested_gltf(dir / "src", depth, false), dir / "nested.fbx", exporter);
}

// A text FBX with a chain of 100,000 models under the scene's root: deeper
// than the reader's own recursion can go.
fs::path chained_fbx(const fs::path& dir) {
  constexpr int kModels = 100000;
  std::string text = read_file(nested_fbx(dir, 2, "fbxa"));
  std::string models, links;
  for (int i = 0; i < kModels; ++i) {
    const std::string id = std::to_string(2000000 + i);
    models += "\tModel: " + id + ", \"Model::chain" + std::to_string(i) + "\", \"Null\" {\n\t\tVersion: 232\n\t}\n";
    links += "\tC: \"OO\", " + id + ", " + (i == 0 ? std::string("0") : std::to_string(2000000 + i - 1)) + "\n";
  }
  text.insert(text.find("\tModel: "), models);
  text.insert(text.find('\n', text.find("Connections:")) + 1, links);
  write_file(dir / "chained.fbx", text);
  return dir / "chained.fbx";
}

// A text FBX whose records nest 100,000 levels deep.
fs::path deep_records_fbx(const fs::path& dir) {
  constexpr int kLevels = 100000;
  fs::create_directories(dir);
  std::string text = "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 7400\n}\n";
  for (int i = 0; i < kLevels; ++i) text += "Level: {\n";
  text += std::string(kLevels, '}');
  write_file(dir / "deep.fbx", text);
  return dir / "deep.fbx";
}

// A triangle textured only by an image its `extension` names, as that
// extension allows: the image a data URI of `mime` holding `base64`.
fs::path image_textured_gltf(const fs::path& dir, const std::string& extension, const std::string& mime,
                             const std::string& base64) {
  json doc = textured_triangle_gltf();
  doc["images"] = {{{"uri", "data:" + mime + ";base64," + base64}}};
  doc["textures"] = {{{"extensions", {{extension, {{"source", 0}}}}}}};
  doc["materials"] = {{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}};
  doc["extensionsUsed"] = {extension};
  doc["extensionsRequired"] = {extension};
  write_file(dir / "images.gltf", doc.dump());
  return dir / "images.gltf";
}

fs::path webp_textured_gltf(const fs::path& dir) {
  return image_textured_gltf(dir, "EXT_texture_webp", "image/webp",
                             "UklGRiwAAABXRUJQVlA4TB8AAAAvAUAAAB8gEEjeHzqN+RcQFPwf3fxHZA/gBgwR/Q8BAA==");
}

// A KTX2 file's identifier and a few bytes: nothing here reads further.
fs::path basisu_textured_gltf(const fs::path& dir) {
  return image_textured_gltf(dir, "KHR_texture_basisu", "image/ktx2", "q0tUWCAyMLsNChoKAAAAAAAAAAA=");
}

// An AVIF file's type box and a few bytes.
fs::path avif_textured_gltf(const fs::path& dir) {
  return image_textured_gltf(dir, "EXT_texture_avif", "image/avif", "AAAAHGZ0eXBhdmlmAAAAAGF2aWZtaWYxbWlhZgAAAAA=");
}

// A lit triangle whose document requires sheen, which tile contents are written without.
fs::path sheen_required_gltf(const fs::path& dir) {
  json doc = textured_triangle_gltf();
  doc["materials"] = {{{"extensions", {{"KHR_materials_sheen", {{"sheenColorFactor", {1, 0, 0}}}}}}}};
  doc["extensionsUsed"] = {"KHR_materials_sheen"};
  doc["extensionsRequired"] = {"KHR_materials_sheen"};
  write_file(dir / "sheen.gltf", doc.dump());
  return dir / "sheen.gltf";
}

std::vector<BadCase> bad_cases() {
  return {
      {"missing_file", [](const fs::path& d) { return d / "absent.obj"; }, "obj", "glb", json::object(), 1,
       "input does not exist"},
      {"folder_not_file", [](const fs::path& d) { fs::create_directories(d / "folder.obj"); return d / "folder.obj"; },
       "obj", "glb", json::object(), 1, "input is not a file"},
      {"empty_file", [](const fs::path& d) { write_file(d / "empty.obj", ""); return d / "empty.obj"; }, "obj", "glb",
       json::object(), 1, "input file is empty"},
      {"truncated_glb", truncated_glb, "glb", "gltf", json::object(), 1,
       "the glb file is truncated: its header declares"},
      {"truncated_glb_to_tiles", truncated_glb, "glb", "3dtiles", json::object(), 1,
       "the glb file is truncated: its header declares"},
      // Declared chunk lengths of 2 to 4 GiB in a small file are refused before anything is read.
      {"glb_json_chunk_beyond_file", [](const fs::path& d) { return write_glb_declaring(d, true, 0x80000000u); }, "glb",
       "gltf", json::object(), 1, "its JSON chunk declares 2147483648 bytes but only"},
      {"glb_json_chunk_beyond_file_to_tiles", [](const fs::path& d) { return write_glb_declaring(d, true, 0xFFFFFFF0u); },
       "glb", "3dtiles", json::object(), 1, "its JSON chunk declares 4294967280 bytes but only"},
      {"glb_bin_chunk_beyond_file", [](const fs::path& d) { return write_glb_declaring(d, false, 0xC0000000u); }, "glb",
       "glb", json::object(), 1, "its binary chunk declares 3221225472 bytes but only"},
      {"glb_bin_chunk_beyond_file_to_tiles", [](const fs::path& d) { return write_glb_declaring(d, false, 0xC0000000u); },
       "glb", "3dtiles", json::object(), 1, "its binary chunk declares 3221225472 bytes but only"},
      // A buffer is read only from inside the input's folder; one that cannot be read fails the conversion.
      {"buffer_parent_path", [](const fs::path& d) { return rich_gltf_naming(d, "../secret/outside.bin"); }, "gltf", "glb",
       json::object(), 1, "buffer 0 needs ../secret/outside.bin, which lies outside the input's folder"},
      {"buffer_absolute_path",
       [](const fs::path& d) { return rich_gltf_naming(d, (d.parent_path() / "secret" / "outside.bin").string()); },
       "gltf", "gltf", json::object(), 1, "outside.bin, which lies outside the input's folder"},
      {"buffer_link_out",
       [](const fs::path& d) {
         return rich_gltf_placing(d, [](const fs::path& b) { fs::create_symlink("../../secret/outside.bin", b); });
       },
       "gltf", "glb", json::object(), 1, "buffer 0 needs data/geometry.bin, which lies outside the input's folder"},
      // The same through the mesh importer's own file access.
      {"buffer_parent_path_to_tiles", [](const fs::path& d) { return rich_gltf_naming(d, "../secret/outside.bin"); },
       "gltf", "3dtiles", json::object(), 1, "needs ../secret/outside.bin, which lies outside the input's folder"},
      {"buffer_link_out_to_tiles",
       [](const fs::path& d) {
         return rich_gltf_placing(d, [](const fs::path& b) { fs::create_symlink("../../secret/outside.bin", b); });
       },
       "gltf", "3dtiles", json::object(), 1, "needs data/geometry.bin, which lies outside the input's folder"},
      {"buffer_file_url",
       [](const fs::path& d) { return rich_gltf_naming(d, "file://" + (d.parent_path() / "secret" / "outside.bin").string()); },
       "gltf", "glb", json::object(), 1, "is not a file inside the input's folder"},
      {"buffer_missing", [](const fs::path& d) { return rich_gltf_placing(d, [](const fs::path&) {}); }, "gltf", "glb",
       json::object(), 1, "buffer 0 needs data/geometry.bin, which is missing"},
      {"buffer_short",
       [](const fs::path& d) { return rich_gltf_placing(d, [](const fs::path& b) { write_file(b, "short"); }); }, "gltf",
       "glb", json::object(), 1, "buffer 0 holds 5 bytes, fewer than its byteLength"},
      {"buffer_pipe",
       [](const fs::path& d) { return rich_gltf_placing(d, [](const fs::path& b) { ::mkfifo(b.c_str(), 0600); }); },
       "gltf", "glb", json::object(), 1, "buffer 0 needs data/geometry.bin, which is not a file"},
      {"gltf_json_nested_too_deep", deep_json_gltf, "gltf", "glb", json::object(), 1,
       "the glTF document nests deeper than 512 levels"},
      // The mesh importer's JSON reader recurses: the limit holds before it reads.
      {"gltf_json_nested_too_deep_to_tiles", deep_json_gltf, "gltf", "3dtiles", json::object(), 1,
       "the glTF document nests deeper than 512 levels"},
      {"glb_json_nested_too_deep_to_tiles", deep_json_glb, "glb", "3dtiles", json::object(), 1,
       "the glTF document nests deeper than 512 levels"},
      {"glb_json_nested_too_deep_to_gltf", deep_json_glb, "glb", "gltf", json::object(), 1,
       "the glTF document nests deeper than 512 levels"},
      {"wrong_extension", [](const fs::path& d) { return fs::copy_file(write_textured_obj(d), d / "cube.txt"), d / "cube.txt"; },
       "obj", "glb", json::object(), 1, "does not have an extension of format obj"},
      {"text_named_glb", [](const fs::path& d) { write_file(d / "fake.glb", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"); return d / "fake.glb"; },
       "glb", "glb", json::object(), 1, "input fake.glb is not a glb file"},
      {"deeply_nested_gltf", [](const fs::path& d) { return write_nested_gltf(d, 100000, false); }, "gltf", "glb",
       json::object(), 1, "the node hierarchy is nested 100000 levels deep; at most 1000 are read"},
      {"deeply_nested_glb", [](const fs::path& d) { return write_nested_gltf(d, 100000, true); }, "glb", "3dtiles",
       json::object(), 1, "the node hierarchy is nested 100000 levels deep"},
      // The FBX reader recurses per level: a deep file is refused before it reads it.
      {"deeply_nested_fbx", chained_fbx, "fbx", "glb", json::object(), 1,
       "the node hierarchy is nested 100000 levels deep; at most 1000 are read"},
      {"nested_binary_fbx", [](const fs::path& d) { return nested_fbx(d, 1500, "fbx"); }, "fbx", "glb", json::object(), 1,
       "the node hierarchy is nested 1499 levels deep"},
      {"nested_text_fbx", [](const fs::path& d) { return nested_fbx(d, 1500, "fbxa"); }, "fbx", "3dtiles",
       json::object(), 1, "the node hierarchy is nested 1499 levels deep"},
      {"fbx_records_nested_too_deep", deep_records_fbx, "fbx", "glb", json::object(), 1,
       "the FBX file nests its records 100000 levels deep; at most 1000 are read"},
      {"utf16_obj",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::string text = "\xFF\xFE";
         for (const char c : std::string("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")) text += std::string{c, '\0'};
         write_file(d / "wide.obj", text);
         return d / "wide.obj";
       },
       "obj", "glb", json::object(), 1,
       "input wide.obj is UTF-16 text; OBJ files are read as UTF-8 or ASCII: save it as UTF-8 and convert again"},
      {"only_lines_obj",
       [](const fs::path& d) {
         fs::create_directories(d);
         write_file(d / "lines.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nl 1 2 3\np 1\n");
         return d / "lines.obj";
       },
       "obj", "3dtiles", json::object(), 1, "the obj input holds no triangle mesh (points and lines are not carried over)"},
      // A Draco stream is decoded for the tiles and must hold what the accessors it fills say.
      {"draco_stream_undecodable",
       [](const fs::path& d) {
         return damaged_draco_quad(d, [](json& doc, std::string& stream) {
           const std::ptrdiff_t header = 11;  // "DRACO", version, encoder, method, flags
           const auto length = doc["bufferViews"][0]["byteLength"].get<std::ptrdiff_t>();
           std::fill(stream.begin() + header, stream.begin() + length, '\xff');
         });
       },
       "gltf", "3dtiles", json::object(), 1, "the gltf input's Draco stream of mesh 0 primitive 0 cannot be decoded: "},
      {"draco_attribute_the_stream_lacks",
       [](const fs::path& d) {
         return damaged_draco_quad(d, [](json& doc, std::string&) { draco_attributes(doc)["TEXCOORD_0"] = 7; });
       },
       "gltf", "3dtiles", json::object(), 1, "mesh 0 primitive 0's Draco stream holds no attribute 7 for TEXCOORD_0"},
      {"draco_vertex_count_unlike_the_accessors",
       [](const fs::path& d) {
         return damaged_draco_quad(d, [](json& doc, std::string&) {
           for (const char* semantic : {"POSITION", "NORMAL", "TEXCOORD_0"}) {
             doc["accessors"][doc["meshes"][0]["primitives"][0]["attributes"][semantic].get<size_t>()]["count"] = 3;
           }
         });
       },
       "gltf", "3dtiles", json::object(), 1, "mesh 0 primitive 0's Draco stream holds 4 vertices, but accessor "},
      {"draco_index_count_unlike_the_accessor",
       [](const fs::path& d) {
         return damaged_draco_quad(d, [](json& doc, std::string&) {
           doc["accessors"][doc["meshes"][0]["primitives"][0]["indices"].get<size_t>()]["count"] = 3;
         });
       },
       "gltf", "3dtiles", json::object(), 1, "mesh 0 primitive 0's Draco stream holds 6 indices, but accessor 3 counts 3"},
      {"only_points_gltf",
       [](const fs::path& d) {
         return write_rich_gltf(d, [](json& doc) {
           for (auto& mesh : doc["meshes"]) mesh["primitives"][0]["mode"] = 0;
         });
       },
       "gltf", "3dtiles", json::object(), 1, "the gltf input holds no triangle mesh (points and lines are not carried over)"},
      // Tiles would be untextured: the reader has no WebP image and no other.
      {"webp_images_to_tiles", webp_textured_gltf, "gltf", "3dtiles", json::object(), 1,
       "the gltf input uses EXT_texture_webp, whose images the engine does not read; it is carried whole only between "
       "glb and gltf"},
      {"basisu_images_to_tiles", basisu_textured_gltf, "gltf", "3dtiles", json::object(), 1,
       "the gltf input uses KHR_texture_basisu, whose images the engine does not read; it is carried whole only between "
       "glb and gltf"},
      {"avif_images_to_tiles", avif_textured_gltf, "gltf", "3dtiles", json::object(), 1,
       "the gltf input uses EXT_texture_avif, whose images the engine does not read; it is carried whole only between "
       "glb and gltf"},
      // A required extension says the document cannot be shown without it.
      {"required_sheen_to_tiles", sheen_required_gltf, "gltf", "3dtiles", json::object(), 1,
       "the gltf input requires KHR_materials_sheen, which the engine does not carry into 3D Tiles; it is carried whole "
       "only between glb and gltf"},
      {"infinite_position", infinite_glb, "glb", "glb", json::object(), 1,
       "the glb input has vertex coordinates that are not finite numbers"},
      {"unknown_extension_no_format", [](const fs::path& d) { write_file(d / "model.xyz", "x"); return d / "model.xyz"; },
       "", "glb", json::object(), 2, "cannot tell the format of model.xyz"},
      {"unsupported_direction", [](const fs::path& d) { return write_textured_obj(d); }, "obj", "udbx", json::object(), 2,
       "unsupported conversion: obj -> udbx"},
      {"anchor_without_latitude", [](const fs::path& d) { return write_textured_obj(d); }, "obj", "3dtiles",
       json{{"anchor_lon", 120.0}}, 1, "anchor_lon and anchor_lat must be given together"},
      {"anchor_out_of_range", [](const fs::path& d) { return write_textured_obj(d); }, "obj", "3dtiles",
       json{{"anchor_lon", 120.0}, {"anchor_lat", 95.0}}, 1, "anchor_lat must lie between -90 and 90"},
      {"anchor_not_a_number", [](const fs::path& d) { return write_textured_obj(d); }, "obj", "3dtiles",
       json{{"anchor_lon", "east"}, {"anchor_lat", 30.0}}, 1, "anchor_lon must be a number"},
  };
}

void expect_refused(const EngineRun& run, int exit_code, const std::string& reason, const fs::path& output) {
  ASSERT_TRUE(run.status.code.has_value()) << "ended by " << run.status.describe();
  EXPECT_EQ(*run.status.code, exit_code) << run.stderr_text;
  EXPECT_EQ(run.stderr_text.rfind("yelt-cli: ", 0), 0u) << run.stderr_text;
  EXPECT_NE(run.stderr_text.find(reason), std::string::npos) << run.stderr_text;
  EXPECT_EQ(std::count(run.stderr_text.begin(), run.stderr_text.end(), '\n'), 1) << run.stderr_text;
  EXPECT_FALSE(fs::exists(output)) << "nothing is claimed at the output path";
  if (fs::exists(output.parent_path())) {
    EXPECT_EQ(hidden_entries(output.parent_path()), std::vector<std::string>{});
  }
  EXPECT_EQ(run.result["success"], false);
  EXPECT_NE(run.result.value("error", "").find(reason), std::string::npos);
}

class EngineBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(EngineBadInput, RefusedClearlyWithNothingClaimed) {
  const BadCase& c = GetParam();
  TempDir dir;
  const fs::path input = c.make(dir / "in");
  const fs::path output = dir / "attempt" / (std::string(c.dst) == "3dtiles" ? "artifact" : "artifact.out");
  expect_refused(convert(dir.path(), input, c.src, c.dst, output, c.params), c.exit_code, c.reason, output);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineBadInput, ::testing::ValuesIn(bad_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// What the tile sets refuse, a change of container keeps whole.
TEST(EngineWebpImages, CarriedWholeBetweenContainers) {
  TempDir dir;
  const fs::path input = webp_textured_gltf(dir / "in");
  const json input_report = validate_gltf(input);
  ASSERT_EQ(input_report["issues"]["numErrors"], 0) << input_report["issues"]["messages"].dump();
  const fs::path output = dir / "attempt" / "artifact.glb";
  const EngineRun run = convert(dir.path(), input, "gltf", "glb", output);
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  const json report = validate_gltf(output);
  EXPECT_EQ(report["issues"]["numErrors"], 0) << report["issues"]["messages"].dump();
  EXPECT_EQ(glb_json(output)["extensionsRequired"], json::array({"EXT_texture_webp"}));
}

// The largest resident size of the children this test process has reaped.
long children_peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

// A 17 KB glb that declares a chunk of 2 GiB or more is refused from its
// header: the engine never holds more than a small part of that in memory.
TEST(EngineBadGlb, DeclaredChunkLengthsAreCheckedBeforeAnythingIsAllocated) {
  constexpr long kCeilingKib = 512 * 1024;
  for (const char* target : {"gltf", "3dtiles"}) {
    for (const bool json_chunk : {true, false}) {
      TempDir dir;
      const fs::path input = write_glb_declaring(dir / "in", json_chunk, 0x80000000u);
      ASSERT_LT(fs::file_size(input), 20000u);
      const EngineRun run = convert(dir.path(), input, "glb", target, dir / "attempt" / "artifact");
      EXPECT_EQ(run.status.code, 1) << run.stderr_text;
      EXPECT_NE(run.stderr_text.find("declares 2147483648 bytes"), std::string::npos) << run.stderr_text;
      EXPECT_LT(children_peak_kib(), kCeilingKib) << target << (json_chunk ? " JSON chunk" : " binary chunk");
    }
  }
}

// The probe reads a model with the same importer: a deep document is refused there too.
TEST(EngineBadProbe, DeeplyNestedDocumentIsRefused) {
  for (const bool binary : {false, true}) {
    TempDir dir;
    const fs::path input = deep_json_model(dir / "in", binary);
    const EngineRun run =
        run_engine({"probe", "--input", input.string(), "--output", (dir / "probe.json").string()}, dir / "probe.json");
    EXPECT_EQ(run.status.code, 1) << run.status.describe() << run.stderr_text;
    EXPECT_NE(run.stderr_text.find("the glTF document nests deeper than 512 levels"), std::string::npos)
        << run.stderr_text;
  }
}

TEST(EngineRequest, MalformedRequestsAndCommandLines) {
  TempDir dir;
  write_file(dir / "request.json", "{not json");
  const EngineRun bad_json = run_engine({"convert", "--request", (dir / "request.json").string(), "--result",
                                         (dir / "result.json").string()},
                                        dir / "result.json");
  EXPECT_EQ(bad_json.status.code, 2);
  EXPECT_NE(bad_json.stderr_text.find("is not valid JSON"), std::string::npos) << bad_json.stderr_text;

  write_file(dir / "request.json", R"({"dst_format":"glb","input":{"path":"/x.obj"}})");
  const EngineRun no_output = run_engine({"convert", "--request", (dir / "request.json").string(), "--result",
                                          (dir / "result.json").string()},
                                         dir / "result.json");
  EXPECT_EQ(no_output.status.code, 2);
  EXPECT_NE(no_output.stderr_text.find("\"output\""), std::string::npos) << no_output.stderr_text;

  // A probe pinned to a folder that is not written DEVICE:INODE would run unpinned.
  write_file(dir / "in" / "tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  const std::string in = (dir / "in" / "tri.obj").string();
  const std::string out = (dir / "probe.json").string();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"convert"}, {"convert", "--request", "r.json"}, {"info"}, {"probe", "--input", "x", "--input", "y"}, {"frobnicate"},
           {"probe", "--input", in, "--output", out, "--input-folder", "2049"},
           {"probe", "--input", in, "--output", out, "--input-folder", "2049:"},
           {"probe", "--input", in, "--output", out, "--input-folder", "-1:7"},
           {"probe", "--input", in, "--output", out, "--input-folder", "1:2", "--input-folder", "1:2"},
           {"probe", "--input", in, "--output", out, "--program-folder"}}) {
    const EngineRun run = run_engine(args);
    EXPECT_EQ(run.status.code, 2);
    EXPECT_EQ(run.stderr_text.rfind("yelt-cli: usage:", 0), 0u) << run.stderr_text;
  }
}

bool progress_shows(const fs::path& file, const std::string& message) {
  std::error_code ec;
  return fs::exists(file, ec) && read_file(file).find("\"" + message + "\"") != std::string::npos;
}

// A stop signal while reading, or while tiles are already being written,
// ends the engine with nothing at the output path and no staging folder left.
class EngineStop : public ::testing::TestWithParam<const char*> {};

TEST_P(EngineStop, SignalMidConversionLeavesNoOutput) {
  TempDir dir;
  const fs::path input = write_grid_obj(dir / "in", 500);  // 500,000 triangles, ten tiles
  const fs::path output = dir / "attempt" / "artifact";
  const fs::path progress = output.parent_path() / engine_files::kProgress;
  write_file(dir / "request.json", convert_request(input, "obj", "3dtiles", output, json::object()).dump());
  SpawnOptions options;
  options.program = engine_path();
  options.args = {"convert", "--request", (dir / "request.json").string(), "--result", (dir / "result.json").string()};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!progress_shows(progress, GetParam()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(progress_shows(progress, GetParam()));
  ASSERT_FALSE(child->try_wait().has_value()) << "still converting when stopped";
  ::kill(child->pid(), SIGTERM);
  const auto status = child->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the engine did not end after the stop signal";
  EXPECT_EQ(status->code, 3) << status->describe();
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(hidden_entries(output.parent_path()), std::vector<std::string>{});
  const json result = json::parse(read_file(dir / "result.json"));
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error"], "conversion stopped by signal");
}

// A reader or writer that never looks at the stop flag (a library parsing or
// closing a whole file) does not keep the engine alive: the staging folder
// goes, the clean-ups run and the process ends with the stopped code.
TEST(EngineStop, WorkThatNeverPollsIsCutShort) {
  TempDir dir;
  const fs::path out = dir / "attempt";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);  // without the cut the child would sit here for ever
    engine::install_stop_handlers();
    engine::OutputStaging staging(out / "artifact.kml");
    write_file(staging.path(), "half a file");
    const engine::ForcedStopCleanup record([&] { write_file(dir / "cleaned-up", ""); });
    raise(SIGTERM);
    for (;;) pause();
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), engine::kExitStopped);
  EXPECT_TRUE(fs::exists(dir / "cleaned-up"));
  EXPECT_EQ(hidden_entries(out), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Stages, EngineStop, ::testing::Values("reading mesh", "writing tiles"),
                         [](const auto& info) { return std::string(info.param).substr(0, std::string(info.param).find(' ')); });

}  // namespace
}  // namespace yelt::testing
