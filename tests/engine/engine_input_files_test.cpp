// The files a model names beside itself: textures found however the
// exporter's machine wrote their paths, a texture not found costing only its
// material's image, and nothing read from outside the input's own folder.
#include <gtest/gtest.h>

#include "engine/engine_fixtures.h"
#include "mesh/data_uri.h"
#include "support/temp_dir.h"

namespace yelt::testing {
namespace {
namespace fs = std::filesystem;

size_t image_count(const fs::path& glb) {
  const json doc = glb_json(glb);
  return doc.contains("images") ? doc["images"].size() : 0;
}

std::string warnings_text(const EngineRun& run) { return run.result.value("warnings", json::array()).dump(); }

struct TexturePath {
  const char* name;
  const char* written;  // map_Kd as the exporter wrote it
  const char* lies_at;  // where the image is, below the model's folder
};

void PrintTo(const TexturePath& c, std::ostream* os) { *os << c.name; }

class EngineTexturePath : public ::testing::TestWithParam<TexturePath> {};

TEST_P(EngineTexturePath, IsFoundBesideTheModel) {
  const TexturePath& c = GetParam();
  TempDir dir;
  const fs::path input = write_textured_obj(dir / "in", false, c.written);
  write_file(dir / "in" / c.lies_at, png_bytes(8, 8));
  const fs::path output = dir / "out" / "cube.glb";
  const EngineRun run = convert(dir.path(), input, "obj", "glb", output);
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  EXPECT_EQ(image_count(output), 1u);
  EXPECT_EQ(run.result["texture_count"], 1);
  EXPECT_EQ(run.result["warnings"], json::array());
}

INSTANTIATE_TEST_SUITE_P(Written, EngineTexturePath,
                         ::testing::Values(TexturePath{"windows_absolute", R"(D:\projects\site\wood.png)", "wood.png"},
                                           TexturePath{"backslash_relative", R"(Textures\albedo.png)",
                                                       "Textures/albedo.png"},
                                           TexturePath{"absolute_found_in_subfolder", R"(C:\maps\bark.png)",
                                                       "maps/old/bark.png"},
                                           TexturePath{"other_letter_case", R"(D:\x\WOOD.PNG)", "wood.png"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EngineTexturePath, FbxFromAWindowsExporterKeepsItsTexture) {
  TempDir dir;
  const fs::path source = write_textured_obj(dir / "src", true, R"(D:\projects\site\drkwood2.png)");
  fs::create_directories(dir / "in");
  const fs::path input = export_with_assimp(source, dir / "in" / "cube.fbx", "fbxa");
  write_file(dir / "in" / "drkwood2.png", png_bytes(4, 4));
  const fs::path output = dir / "out" / "cube.glb";
  const EngineRun run = convert(dir.path(), input, "fbx", "glb", output);
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  EXPECT_EQ(image_count(output), 1u);
}

TEST(EngineTexturePath, MissingTextureLeavesItsMaterialUntexturedWithAWarning) {
  for (const char* target : {"glb", "3dtiles"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    const fs::path input = write_textured_obj(dir / "in", false, R"(D:\gone\tex.png)");
    const fs::path output = dir / "out" / (std::string("cube.") + target);
    const EngineRun run = convert(dir.path(), input, "obj", target, output);
    ASSERT_TRUE(run.status.success()) << run.stderr_text;
    EXPECT_EQ(run.result["success"], true);
    EXPECT_EQ(run.result["texture_count"], 0);
    const std::string warnings = warnings_text(run);
    EXPECT_NE(warnings.find("tex.png"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("material painted is left untextured"), std::string::npos) << warnings;
  }
}

// A glTF image is looked for by the same rule whatever the target: as
// written, '\' read as a separator, then by its file name in the model's
// tree, which is said; not found, it is left out with a warning.
struct GltfImagePath {
  const char* name;
  const char* written;  // the image's uri
  const char* lies_at;  // below the model's folder; empty: nowhere
  const char* warning;  // empty: none
};

void PrintTo(const GltfImagePath& c, std::ostream* os) { *os << c.name; }

class EngineGltfImagePath : public ::testing::TestWithParam<GltfImagePath> {};

size_t images_in_outputs(const fs::path& output) {
  if (!fs::is_directory(output)) return image_count(output);
  size_t images = 0;
  for (const auto& entry : fs::recursive_directory_iterator(output)) {
    if (entry.path().extension() == ".glb") images += image_count(entry.path());
  }
  return images;
}

TEST_P(EngineGltfImagePath, SameRuleForEveryTarget) {
  const GltfImagePath& c = GetParam();
  TempDir dir;
  json doc = textured_triangle_gltf();
  doc["materials"] = {{{"name", "skin"}, {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}};
  doc["textures"] = {{{"source", 0}}};
  doc["images"] = {{{"uri", c.written}}};
  const fs::path input = dir / "in" / "scene.gltf";
  write_file(input, doc.dump());
  if (*c.lies_at) write_file(dir / "in" / c.lies_at, png_bytes(4, 4));
  const json expected = *c.warning ? json::array({c.warning}) : json::array();
  for (const char* target : {"glb", "3dtiles"}) {
    SCOPED_TRACE(target);
    const fs::path output = dir / target / "artifact";
    const EngineRun run = convert(dir.path(), input, "gltf", target, output);
    ASSERT_TRUE(run.status.success()) << run.stderr_text;
    EXPECT_EQ(run.result["warnings"], expected);
    EXPECT_EQ(images_in_outputs(output), *c.lies_at ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Written, EngineGltfImagePath,
    ::testing::Values(
        GltfImagePath{"as_written", "textures/albedo.png", "textures/albedo.png", ""},
        GltfImagePath{"backslash_relative", R"(Textures\albedo.png)", "Textures/albedo.png", ""},
        GltfImagePath{"found_in_another_folder", "textures/albedo.png", "old/albedo.png",
                      "image 0 (textures/albedo.png) was not found where written; old/albedo.png of the same name was used"},
        GltfImagePath{"windows_absolute", R"(D:\work\albedo.png)", "albedo.png",
                      R"(image 0 (D:\work\albedo.png) was not found where written; albedo.png of the same name was used)"},
        GltfImagePath{"nowhere", "textures/albedo.png", "", "image 0 (textures/albedo.png) is missing and was left out"}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder with a model in `model/` and what it must not reach in `secret/`.
struct OutsideLayout {
  TempDir dir;
  fs::path model = dir / "model";
  fs::path secret = dir / "secret";
  std::string secret_png = png_bytes(5, 3);
  OutsideLayout() {
    fs::create_directories(model);
    write_file(secret / "secret.png", secret_png);
  }
  bool output_holds_secret(const fs::path& output) const {
    return read_file(output).find(secret_png.substr(16, 40)) != std::string::npos;
  }
};

// A textured triangle whose image and buffer are named by `image_uri` and
// `buffer_uri` (embedded when empty).
fs::path write_gltf_naming(const fs::path& dir, const std::string& image_uri, const std::string& buffer_uri) {
  std::string bin;
  json doc = textured_triangle_gltf(&bin);
  doc["materials"] = {{{"name", "skin"}, {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}};
  doc["textures"] = {{{"source", 0}}};
  doc["images"] = {{{"uri", image_uri}}};
  fs::create_directories(dir);
  if (!buffer_uri.empty()) {
    doc["buffers"][0]["uri"] = buffer_uri;
    write_file(dir / "real.bin", bin);
  }
  write_file(dir / "scene.gltf", doc.dump());
  return dir / "scene.gltf";
}

TEST(EngineOutsideFiles, ImagesOutsideTheInputFolderAreSkippedWithAWarning) {
  struct Case {
    const char* name;
    std::function<std::string(const OutsideLayout&)> image_uri;
  };
  const std::vector<Case> cases = {
      {"relative", [](const OutsideLayout&) { return std::string("../secret/secret.png"); }},
      {"absolute", [](const OutsideLayout& l) { return (l.secret / "secret.png").string(); }},
      {"linked", [](const OutsideLayout& l) {
         fs::create_symlink(l.secret / "secret.png", l.model / "inside.png");
         return std::string("inside.png");
       }},
  };
  // A glTF's image is gathered by the container; an OBJ's texture is looked for by the mesh path.
  for (const char* source : {"gltf", "obj"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(source) + " " + c.name);
      OutsideLayout layout;
      fs::create_directories(layout.model);
      const std::string uri = c.image_uri(layout);
      const fs::path input = std::string(source) == "gltf" ? write_gltf_naming(layout.model, uri, "")
                                                           : write_textured_obj(layout.model, false, uri);
      const fs::path output = layout.dir / "out" / "scene.glb";
      const EngineRun run = convert(layout.dir.path(), input, source, "glb", output);
      ASSERT_TRUE(run.status.success()) << run.stderr_text;
      EXPECT_EQ(image_count(output), 0u);
      EXPECT_FALSE(layout.output_holds_secret(output));
      EXPECT_NE(warnings_text(run).find("outside the input's folder"), std::string::npos) << warnings_text(run);
    }
  }
}

TEST(EngineOutsideFiles, ObjMaterialLibraryOutsideIsNotRead) {
  OutsideLayout layout;
  write_file(layout.secret / "evil.mtl", painted_mtl("secret.png"));
  const fs::path input = write_cube_obj(layout.model, "../secret/evil.mtl");
  const fs::path output = layout.dir / "out" / "cube.glb";
  const EngineRun run = convert(layout.dir.path(), input, "obj", "glb", output);
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  EXPECT_EQ(image_count(output), 0u);
  EXPECT_FALSE(layout.output_holds_secret(output));
  EXPECT_NE(warnings_text(run).find("../secret/evil.mtl lies outside the input's folder"), std::string::npos)
      << warnings_text(run);
}

TEST(EngineOutsideFiles, BufferOutsideOrMissingFailsWithAClearLine) {
  struct Case {
    const char* buffer_uri;
    const char* reason;
  };
  for (const Case& c : {Case{"../secret/real.bin", "needs ../secret/real.bin, which lies outside the input's folder"},
                        Case{"../../../../../../../../etc/passwd", "which lies outside the input's folder"},
                        Case{"absent.bin", "absent.bin"}}) {
    SCOPED_TRACE(c.buffer_uri);
    OutsideLayout layout;
    // The buffer the outside reference names exists and holds what the model needs.
    write_gltf_naming(layout.secret, "data:,", "real.bin");
    const fs::path input = write_gltf_naming(layout.model, "tex.png", c.buffer_uri);
    fs::remove(layout.model / "real.bin");
    const fs::path output = layout.dir / "out" / "scene.glb";
    const EngineRun run = convert(layout.dir.path(), input, "gltf", "glb", output);
    ASSERT_TRUE(run.status.code.has_value());
    EXPECT_EQ(*run.status.code, 1) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(c.reason), std::string::npos) << run.stderr_text;
    EXPECT_EQ(std::count(run.stderr_text.begin(), run.stderr_text.end(), '\n'), 1) << run.stderr_text;
    EXPECT_FALSE(fs::exists(output));
  }
}

// For an agent's job the program's own folders are shut wherever they lie:
// a model in a folder that holds one, as a home folder holds the data folder,
// has each file it names there, or a hard link to one, refused unread, and
// the line says why: the file is the program's own, not outside the folder.
TEST(EngineOutsideFiles, TheProgramsOwnFilesAreRefusedAsSuch) {
  const std::string embedded_png = "data:image/png;base64," + engine::mesh::base64_encode(png_bytes(4, 4));
  struct Case {
    const char* name;
    const char* source;
    std::function<fs::path(const fs::path& model, const fs::path& own)> write;  // the input
    const char* failure;  // the line the conversion fails with; none: it converts with `warning`
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"a glTF buffer there", "gltf",
       [&](const fs::path& model, const fs::path& own) {
         const fs::path input = write_gltf_naming(model, embedded_png, "own/real.bin");
         fs::rename(model / "real.bin", own / "real.bin");
         return input;
       },
       "buffer 0 needs own/real.bin, which is one of this program's own files", nullptr},
      {"a glTF buffer hard-linked to one there", "gltf",
       [&](const fs::path& model, const fs::path& own) {
         const fs::path input = write_gltf_naming(model, embedded_png, "real.bin");
         fs::rename(model / "real.bin", own / "real.bin");
         fs::create_hard_link(own / "real.bin", model / "real.bin");
         return input;
       },
       "buffer 0 needs real.bin, which is one of this program's own files", nullptr},
      {"a glTF image there", "gltf",
       [](const fs::path& model, const fs::path&) { return write_gltf_naming(model, "own/secret.png", ""); }, nullptr,
       "image 0 (own/secret.png) is one of this program's own files and was left out"},
      {"an OBJ texture there", "obj",
       [](const fs::path& model, const fs::path&) { return write_textured_obj(model, false, "own/secret.png"); },
       nullptr, "texture own/secret.png is one of this program's own files and was not read; material painted"},
      {"an OBJ material library there", "obj",
       [](const fs::path& model, const fs::path& own) {
         write_file(own / "evil.mtl", painted_mtl("secret.png"));
         return write_cube_obj(model, "own/evil.mtl");
       },
       nullptr, "own/evil.mtl is one of this program's own files and was not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutsideLayout layout;
    const fs::path own = layout.model / "own";
    write_file(own / "secret.png", layout.secret_png);
    const fs::path input = c.write(layout.model, own);
    const fs::path output = layout.dir / "out" / "scene.glb";
    const EngineRun run = convert_shut(layout.dir.path(), input, c.source, "glb", output, {own});
    if (c.failure != nullptr) {
      ASSERT_TRUE(run.status.code.has_value());
      EXPECT_EQ(*run.status.code, 1) << run.stderr_text;
      EXPECT_EQ(run.result.value("error", ""), c.failure) << run.stderr_text;
      EXPECT_FALSE(fs::exists(output));
    } else {
      ASSERT_TRUE(run.status.success()) << run.stderr_text;
      EXPECT_EQ(image_count(output), 0u);
      EXPECT_FALSE(layout.output_holds_secret(output));
      EXPECT_NE(warnings_text(run).find(c.warning), std::string::npos) << warnings_text(run);
      EXPECT_EQ(warnings_text(run).find("outside the input's folder"), std::string::npos) << warnings_text(run);
    }
  }
}

TEST(EngineOutsideFiles, DataUriImagesStayAllowed) {
  TempDir dir;
  const fs::path input =
      write_gltf_naming(dir / "in", "data:image/png;base64," + engine::mesh::base64_encode(png_bytes(4, 4)), "");
  const fs::path output = dir / "out" / "scene.glb";
  const EngineRun run = convert(dir.path(), input, "gltf", "glb", output);
  ASSERT_TRUE(run.status.success()) << run.stderr_text;
  EXPECT_EQ(image_count(output), 1u);
  EXPECT_EQ(run.result["warnings"], json::array());
}

}  // namespace
}  // namespace yelt::testing
