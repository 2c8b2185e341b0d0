#include "engine/engine_fixtures.h"

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "mesh/gltf_builder.h"
#include "support/temp_dir.h"

namespace yelt::testing {
namespace fs = std::filesystem;

namespace {

void put_u32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A glb of `doc` with `bin` (its length a multiple of four) as the binary chunk.
std::string glb_bytes(const json& doc, const std::string& bin) {
  std::string text = doc.dump();
  while (text.size() % 4) text.push_back(' ');
  std::string out = "glTF";
  auto u32 = [&out](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  u32(2);
  u32(static_cast<uint32_t>(12 + 8 + text.size() + 8 + bin.size()));
  u32(static_cast<uint32_t>(text.size()));
  out += "JSON" + text;
  u32(static_cast<uint32_t>(bin.size()));
  out += std::string("BIN\0", 4) + bin;
  return out;
}

}  // namespace

std::string png_bytes(int width, int height) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');
    for (int x = 0; x < width; ++x) raw += {static_cast<char>(x * 40), static_cast<char>(y * 40), '\x80'};
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  packed.resize(packed_size);
  std::string header;
  put_u32(header, static_cast<uint32_t>(width));
  put_u32(header, static_cast<uint32_t>(height));
  header += {8, 2, 0, 0, 0};
  std::string out = "\x89PNG\r\n\x1a\n";
  png_chunk(out, "IHDR", header);
  png_chunk(out, "IDAT", packed);
  png_chunk(out, "IEND", "");
  return out;
}

fs::path write_cube_obj(const fs::path& dir, const std::string& mtllib) {
  fs::create_directories(dir);
  write_file(dir / "cube.obj",
             "mtllib " + mtllib + "\no cube\n"
             "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
             "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nusemtl painted\n"
             "f 1/1 4/4 3/3 2/2\nf 5/1 6/2 7/3 8/4\nf 1/1 2/2 6/3 5/4\n"
             "f 2/1 3/2 7/3 6/4\nf 3/1 4/2 8/3 7/4\nf 4/1 1/2 5/3 8/4\n");
  return dir / "cube.obj";
}

std::string painted_mtl(const std::string& map_kd) {
  return "newmtl painted\nKd 1 0.8 0.6\nmap_Kd " + map_kd + "\n";
}

fs::path write_textured_obj(const fs::path& dir, bool with_texture, const std::string& map_kd) {
  fs::create_directories(dir);
  if (with_texture) write_file(dir / "tex.png", png_bytes(8, 8));
  write_file(dir / "cube.mtl", painted_mtl(map_kd));
  return write_cube_obj(dir, "cube.mtl");
}

fs::path write_grid_obj(const fs::path& dir, int n) {
  fs::create_directories(dir);
  const fs::path path = dir / ("grid" + std::to_string(n) + ".obj");
  std::ofstream out(path);
  for (int y = 0; y <= n; ++y) {
    for (int x = 0; x <= n; ++x) out << "v " << x << ' ' << ((x * 7 + y * 3) % 5) * 0.1 << ' ' << y << '\n';
  }
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const int a = y * (n + 1) + x + 1;
      out << "f " << a << ' ' << a + n + 1 << ' ' << a + n + 2 << ' ' << a + 1 << '\n';
    }
  }
  return path;
}

fs::path write_hierarchy_gltf(const fs::path& dir) {
  fs::create_directories(dir);
  // Positions of a triangle (3 vertices) then a quad (4 vertices), then the
  // quad's 6 indices as unsigned shorts.
  const float positions[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 2, 2, 0, 0, 2, 0};
  const uint16_t indices[] = {0, 1, 2, 0, 2, 3};
  std::string bin(reinterpret_cast<const char*>(positions), sizeof(positions));
  bin.append(reinterpret_cast<const char*>(indices), sizeof(indices));
  const json doc = {
      {"asset", {{"version", "2.0"}}},
      {"scene", 0},
      {"scenes", {{{"nodes", {0}}}}},
      {"nodes",
       {{{"name", "site"}, {"children", {1, 3}}},
        {{"name", "building"}, {"translation", {10, 0, 0}}, {"children", {2}}, {"mesh", 0}},
        {{"name", "roof"}, {"translation", {0, 5, 0}}, {"scale", {2, 2, 2}}, {"mesh", 1}},
        {{"name", "annex"}, {"rotation", {0, 0.7071068, 0, 0.7071068}}, {"mesh", 1}}}},
      {"meshes",
       {{{"name", "tri"}, {"primitives", {{{"attributes", {{"POSITION", 0}}}}}}},
        {{"name", "quad"}, {"primitives", {{{"attributes", {{"POSITION", 1}}}, {"indices", 2}}}}}}},
      {"accessors",
       {{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {1, 1, 0}}},
        {{"bufferView", 0}, {"byteOffset", 36}, {"componentType", 5126}, {"count", 4}, {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {2, 2, 0}}},
        {{"bufferView", 1}, {"componentType", 5123}, {"count", 6}, {"type", "SCALAR"}}}},
      {"bufferViews",
       {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", sizeof(positions)}},
        {{"buffer", 0}, {"byteOffset", sizeof(positions)}, {"byteLength", sizeof(indices)}}}},
      {"buffers", {{{"byteLength", bin.size()}, {"uri", "data:application/octet-stream;base64," + engine::mesh::base64_encode(bin)}}}}};
  write_file(dir / "hierarchy.gltf", doc.dump());
  return dir / "hierarchy.gltf";
}

fs::path write_nested_gltf(const fs::path& dir, int depth, bool binary) {
  fs::create_directories(dir);
  const float positions[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const std::string bin(reinterpret_cast<const char*>(positions), sizeof(positions));
  json nodes = json::array();
  for (int i = 0; i + 1 < depth; ++i) nodes.push_back({{"children", {i + 1}}, {"translation", {0, 0.001, 0}}});
  nodes.push_back({{"mesh", 0}});
  json doc = {{"asset", {{"version", "2.0"}}},
              {"scene", 0},
              {"scenes", {{{"nodes", {0}}}}},
              {"nodes", std::move(nodes)},
              {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}}}}}}}}},
              {"accessors", {{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"},
                              {"min", {0, 0, 0}}, {"max", {1, 1, 0}}}}},
              {"bufferViews", {{{"buffer", 0}, {"byteLength", bin.size()}}}},
              {"buffers", {{{"byteLength", bin.size()}}}}};
  if (!binary) {
    doc["buffers"][0]["uri"] = "data:application/octet-stream;base64," + engine::mesh::base64_encode(bin);
    write_file(dir / "nested.gltf", doc.dump());
    return dir / "nested.gltf";
  }
  write_file(dir / "nested.glb", glb_bytes(doc, bin));
  return dir / "nested.glb";
}

json textured_triangle_gltf(std::string* bytes) {
  const float positions[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const float uvs[] = {0, 0, 1, 0, 0, 1};
  std::string bin(reinterpret_cast<const char*>(positions), sizeof(positions));
  bin.append(reinterpret_cast<const char*>(uvs), sizeof(uvs));
  json doc = {
      {"asset", {{"version", "2.0"}}},
      {"scene", 0},
      {"scenes", {{{"nodes", {0}}}}},
      {"nodes", {{{"mesh", 0}}}},
      {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}, {"TEXCOORD_0", 1}}}, {"material", 0}}}}}}},
      {"accessors",
       {{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {1, 1, 0}}},
        {{"bufferView", 1}, {"componentType", 5126}, {"count", 3}, {"type", "VEC2"}}}},
      {"bufferViews",
       {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", sizeof(positions)}},
        {{"buffer", 0}, {"byteOffset", sizeof(positions)}, {"byteLength", sizeof(uvs)}}}},
      {"buffers",
       {{{"byteLength", bin.size()}, {"uri", "data:application/octet-stream;base64," + engine::mesh::base64_encode(bin)}}}}};
  if (bytes) *bytes = bin;
  return doc;
}

fs::path write_textured_glb(const fs::path& dir) {
  fs::create_directories(dir);
  const float positions[] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  const float uvs[] = {0, 1, 1, 1, 1, 0, 0, 0};
  const uint16_t indices[] = {0, 1, 2, 0, 2, 3};
  std::string bin(reinterpret_cast<const char*>(positions), sizeof(positions));
  bin.append(reinterpret_cast<const char*>(uvs), sizeof(uvs));
  bin.append(reinterpret_cast<const char*>(indices), sizeof(indices));
  const size_t image_offset = bin.size();
  const std::string image = png_bytes(4, 4);
  bin += image;
  while (bin.size() % 4) bin.push_back('\0');
  const json doc = {
      {"asset", {{"version", "2.0"}}},
      {"scene", 0},
      {"scenes", {{{"nodes", {0}}}}},
      {"nodes", {{{"name", "panel"}, {"mesh", 0}}}},
      {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}, {"TEXCOORD_0", 1}}}, {"indices", 2}, {"material", 0}}}}}}},
      {"materials", {{{"name", "panel"}, {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}}},
      {"textures", {{{"source", 0}}}},
      {"images", {{{"bufferView", 3}, {"mimeType", "image/png"}}}},
      {"accessors",
       {{{"bufferView", 0}, {"componentType", 5126}, {"count", 4}, {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {1, 1, 0}}},
        {{"bufferView", 1}, {"componentType", 5126}, {"count", 4}, {"type", "VEC2"}},
        {{"bufferView", 2}, {"componentType", 5123}, {"count", 6}, {"type", "SCALAR"}}}},
      {"bufferViews",
       {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", sizeof(positions)}},
        {{"buffer", 0}, {"byteOffset", sizeof(positions)}, {"byteLength", sizeof(uvs)}},
        {{"buffer", 0}, {"byteOffset", sizeof(positions) + sizeof(uvs)}, {"byteLength", sizeof(indices)}},
        {{"buffer", 0}, {"byteOffset", image_offset}, {"byteLength", image.size()}}}},
      {"buffers", {{{"byteLength", bin.size()}}}}};
  write_file(dir / "panel.glb", glb_bytes(doc, bin));
  return dir / "panel.glb";
}

fs::path export_with_assimp(const fs::path& source, const fs::path& target, const char* exporter) {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(source.string(), 0);
  EXPECT_TRUE(scene) << importer.GetErrorString();
  if (!scene) return target;
  Assimp::Exporter out;
  EXPECT_EQ(out.Export(scene, exporter, target.string()), AI_SUCCESS) << out.GetErrorString();
  return target;
}

std::string engine_path() { return YELT_ENGINE; }

EngineRun run_engine(const std::vector<std::string>& args, const fs::path& result_file) {
  SpawnOptions options;
  options.program = engine_path();
  options.args = args;
  options.stdout_mode = ChildOutput::kCapture;
  options.stderr_mode = ChildOutput::kCapture;
  auto run = run_and_capture(options);
  EXPECT_TRUE(run) << run.error();
  EngineRun out;
  if (!run) return out;
  out.status = run->status;
  out.stderr_text = run->stderr_text;
  if (!result_file.empty() && fs::exists(result_file)) out.result = json::parse(read_file(result_file), nullptr, false);
  return out;
}

json convert_request(const fs::path& input, const std::string& src, const std::string& dst, const fs::path& output,
                     const json& params) {
  return {{"dst_format", dst},
          {"input", {{"path", input.string()}}},
          {"job_id", "job-test"},
          {"output", {{"path", output.string()}}},
          {"params", params},
          {"schema_version", 1},
          {"src_format", src.empty() ? json(nullptr) : json(src)}};
}

EngineRun convert(const fs::path& dir, const fs::path& input, const std::string& src, const std::string& dst,
                  const fs::path& output, const json& params) {
  write_file(dir / "request.json", convert_request(input, src, dst, output, params).dump(2));
  return run_engine({"convert", "--request", (dir / "request.json").string(), "--result", (dir / "result.json").string()},
                    dir / "result.json");
}

json validate_gltf(const fs::path& file) {
  SpawnOptions options;
  options.program = "node";
  options.args = {YELT_SOURCE_DIR "/tests/engine/validate_gltf.mjs", YELT_SOURCE_DIR "/node_modules", file.string()};
  options.stdout_mode = ChildOutput::kCapture;
  options.stderr_mode = ChildOutput::kCapture;
  auto run = run_and_capture(options);
  EXPECT_TRUE(run && run->status.success()) << (run ? run->stderr_text : run.error());
  if (!run) return json();
  return json::parse(run->stdout_text, nullptr, false);
}

SceneFacts read_back(const fs::path& file) {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(file.string(), aiProcess_Triangulate);
  EXPECT_TRUE(scene) << importer.GetErrorString();
  SceneFacts facts;
  if (!scene) return facts;
  facts.meshes = scene->mNumMeshes;
  facts.materials = scene->mNumMaterials;
  facts.embedded_textures = scene->mNumTextures;
  std::function<void(const aiNode*)> walk = [&](const aiNode* node) {
    ++facts.nodes;
    for (unsigned i = 0; i < node->mNumMeshes; ++i) facts.triangles += scene->mMeshes[node->mMeshes[i]]->mNumFaces;
    for (unsigned c = 0; c < node->mNumChildren; ++c) walk(node->mChildren[c]);
  };
  walk(scene->mRootNode);
  return facts;
}

json glb_json(const fs::path& file) {
  const std::string bytes = read_file(file);
  if (bytes.size() < 20 || bytes.compare(0, 4, "glTF") != 0) return json();
  uint32_t length = 0;
  std::memcpy(&length, bytes.data() + 12, 4);
  return json::parse(bytes.substr(20, length), nullptr, false);
}

std::vector<std::string> hidden_entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name[0] == '.') out.push_back(name);
  }
  return out;
}

}  // namespace yelt::testing
