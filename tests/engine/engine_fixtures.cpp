/*
 * Builds the inputs the engine tests convert, and the tools that run conversions and inspect what
 * they produce. Generators write OBJ, glTF and glb files by hand. They use PNG images and glb
 * containers encoded here (png_bytes, glb_bytes) and compressed streams made with Draco.
 * rich_parts builds one feature-heavy document: write_rich_gltf lays it out as separate files, and
 * rich_glb_bytes folds it into a single glb. The engine is spawned with a request written to
 * request.json and answers through a result file that is parsed back as JSON; the glTF validator
 * runs as a node script. Outputs are read back through Assimp (counts, world extent) or by parsing
 * glb chunks directly (accessor values, triangles, signed volume).
 */
#include "engine/engine_fixtures.h"

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <draco/compression/encode.h>
#include <draco/mesh/triangle_soup_mesh_builder.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include "mesh/data_uri.h"
#include "support/temp_dir.h"

namespace yelt::testing {
namespace fs = std::filesystem;

namespace {

// Writes v most significant byte first, as PNG lengths and sizes need: 13 becomes 00 00 00 0D.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A PNG chunk: the length of the data alone, then type and data, then a CRC over type and data
// together but not the length. zlib's crc32 started from 0 gives that CRC.
void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

// A glb is a 12-byte header (magic, version 2, total length), then the JSON chunk, then the BIN
// chunk, each chunk with an 8-byte length and type. JSON is padded with spaces to four bytes, but
// bin is written as given, so callers pad it. E.g. 30 bytes of JSON and 36 of bin: the JSON is
// padded to 32 and the total is 12 + 8 + 32 + 8 + 36 = 96. A BIN chunk is written even for empty
// bin.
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

// An 8-bit RGB image. Each row starts with filter byte 0, then each pixel has red x*40, green y*40
// and blue 0x80; the char cast keeps channel values modulo 256.
std::string png_bytes(int width, int height) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');
    for (int x = 0; x < width; ++x) raw += {static_cast<char>(x * 40), static_cast<char>(y * 40), '\x80'};
  }
  // compressBound sizes the buffer. compress then sets packed_size to the bytes it wrote, and the
  // resize keeps only those. The zlib stream is what IDAT holds.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  packed.resize(packed_size);
  std::string header;
  put_u32(header, static_cast<uint32_t>(width));
  put_u32(header, static_cast<uint32_t>(height));
  // IHDR ends with bit depth 8, colour type 2 (RGB) and zero compression, filter and interlace
  // methods, matching the rows built above.
  header += {8, 2, 0, 0, 0};
  std::string out = "\x89PNG\r\n\x1a\n";
  png_chunk(out, "IHDR", header);
  png_chunk(out, "IDAT", packed);
  png_chunk(out, "IEND", "");
  return out;
}

// Six quads, each corner with a position and a uv, all under material painted from the named
// mtllib; triangulated they make the 12 triangles the tile tests expect. mtllib is written as
// given, so callers can name any file, present or not.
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

// A diffuse colour plus a diffuse texture path written exactly as passed.
std::string painted_mtl(const std::string& map_kd) {
  return "newmtl painted\nKd 1 0.8 0.6\nmap_Kd " + map_kd + "\n";
}

// With with_texture false the material still names map_kd but no image is written, which gives an
// input whose texture is missing. The image, when written, is always tex.png, whatever map_kd
// says.
fs::path write_textured_obj(const fs::path& dir, bool with_texture, const std::string& map_kd) {
  fs::create_directories(dir);
  if (with_texture) write_file(dir / "tex.png", png_bytes(8, 8));
  write_file(dir / "cube.mtl", painted_mtl(map_kd));
  return write_cube_obj(dir, "cube.mtl");
}

// An (n+1) by (n+1) grid of points, x along the first coordinate and rows along the third, with
// one quad per cell; triangulated that is 2n² triangles.
fs::path write_grid_obj(const fs::path& dir, int n) {
  fs::create_directories(dir);
  const fs::path path = dir / ("grid" + std::to_string(n) + ".obj");
  std::ofstream out(path);
  for (int y = 0; y <= n; ++y) {
    // Heights (x*7 + y*3) % 5 * 0.1 run from 0 to 0.4, so the grid is not flat.
    for (int x = 0; x <= n; ++x) out << "v " << x << ' ' << ((x * 7 + y * 3) % 5) * 0.1 << ' ' << y << '\n';
  }
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // OBJ indices start at 1, and the next row's corner is n + 1 further on: for n = 2 the first
      // quad is 1 4 5 2.
      const int a = y * (n + 1) + x + 1;
      out << "f " << a << ' ' << a + n + 1 << ' ' << a + n + 2 << ' ' << a + 1 << '\n';
    }
  }
  return path;
}

// Four nodes: site at the root with children building and annex, and roof under building. The quad
// mesh is placed twice, by roof and annex, so read_back sees 1 + 2 + 2 = 5 triangles. The buffer
// is a data URI, so the single .gltf file is complete.
fs::path write_hierarchy_gltf(const fs::path& dir) {
  fs::create_directories(dir);
  // Positions of a triangle (3 vertices) then a quad (4 vertices), then the
  // quad's 6 indices as unsigned shorts.
  const float positions[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 2, 2, 0, 0, 2, 0};
  const uint16_t indices[] = {0, 1, 2, 0, 2, 3};
  std::string bin(reinterpret_cast<const char*>(positions), sizeof(positions));
  bin.append(reinterpret_cast<const char*>(indices), sizeof(indices));
  // The quad's position accessor starts 36 bytes in, past the triangle's three 12-byte vertices,
  // in the same strided view.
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
       {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", sizeof(positions)}, {"byteStride", 12}, {"target", 34962}},
        {{"buffer", 0}, {"byteOffset", sizeof(positions)}, {"byteLength", sizeof(indices)}, {"target", 34963}}}},
      {"buffers", {{{"byteLength", bin.size()}, {"uri", "data:application/octet-stream;base64," + engine::mesh::base64_encode(bin)}}}}};
  write_file(dir / "hierarchy.gltf", doc.dump());
  return dir / "hierarchy.gltf";
}

// Builds a chain of depth nodes, each the only child of the one before and each moved 0.001 up;
// only the last holds the triangle. With depth 1000 the triangle sits 999 * 0.001 = 0.999 above
// the root. A depth of 1 or less still yields the single mesh node.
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
  // The text form carries its bytes as a data URI. The glb form leaves the buffer without a uri,
  // so it refers to the BIN chunk.
  if (!binary) {
    doc["buffers"][0]["uri"] = "data:application/octet-stream;base64," + engine::mesh::base64_encode(bin);
    write_file(dir / "nested.gltf", doc.dump());
    return dir / "nested.gltf";
  }
  write_file(dir / "nested.glb", glb_bytes(doc, bin));
  return dir / "nested.glb";
}

// Answers a one-triangle document with positions and uvs in a data-URI buffer; nothing is written
// to disk. When bytes is non-null it also receives the raw buffer bytes.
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

// A textured quad whose uvs are (x, 1 - y) of each corner, with the PNG in the binary chunk as
// buffer view 3, so nothing outside the file is needed.
fs::path write_textured_glb(const fs::path& dir) {
  fs::create_directories(dir);
  const float positions[] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
  const float uvs[] = {0, 1, 1, 1, 1, 0, 0, 0};
  const uint16_t indices[] = {0, 1, 2, 0, 2, 3};
  std::string bin(reinterpret_cast<const char*>(positions), sizeof(positions));
  bin.append(reinterpret_cast<const char*>(uvs), sizeof(uvs));
  bin.append(reinterpret_cast<const char*>(indices), sizeof(indices));
  // The PNG follows the indices at byte 92 (48 + 32 + 12), already on a four-byte boundary. The
  // zeros added after it pad the chunk, and the buffer's byteLength counts them.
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

namespace {

constexpr int kArrayBuffer = 34962;

// Appends `size` bytes to `bin` at a four-byte boundary and answers their view.
json add_view(std::string& bin, int buffer, const void* data, size_t size, std::optional<int> target = std::nullopt) {
  // Rounds up to a multiple of four: 6 becomes 8, and 8 stays 8. The view's offset is taken after
  // the padding, so it is aligned.
  bin.resize((bin.size() + 3) / 4 * 4, '\0');
  json view = {{"buffer", buffer}, {"byteOffset", bin.size()}, {"byteLength", size}};
  if (target) view["target"] = *target;
  bin.append(static_cast<const char*>(data), size);
  return view;
}

struct RichParts {
  json doc;
  std::string geometry;   // buffer 0
  std::string animation;  // buffer 1
  std::string albedo;     // image 0
  std::string glow;       // image 1
};

// One document holding a skin, a morph target with weights and target names, an animation, a
// camera, material extensions (one of them required), extras at several levels, a sampler and two
// images. Views 0 to 5 lie in buffer 0, which the document names as the external
// data/geometry.bin; views 6 and 7 lie in buffer 1, a data URI. add_view lays geometry at 0, 36,
// 60, 72, 120 and 156, ending at 220, and animation at 0 and 8, ending at 32.
RichParts rich_parts() {
  RichParts p;
  const float positions[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const float uvs[] = {0, 1, 1, 1, 0, 0};
  const uint8_t joints[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const float weights[] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  // The morph target moves each vertex 0.5 along z; its accessor's min and max both read (0, 0,
  // 0.5).
  const float lift[] = {0, 0, 0.5f, 0, 0, 0.5f, 0, 0, 0.5f};
  const float inverse_bind[] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const float times[] = {0, 1};
  // Two keyframes, at times 0 and 1, moving the joint from the origin to (0, 1, 0).
  const float moves[] = {0, 0, 0, 0, 1, 0};
  json views = json::array();
  views.push_back(add_view(p.geometry, 0, positions, sizeof positions, kArrayBuffer));
  views.push_back(add_view(p.geometry, 0, uvs, sizeof uvs, kArrayBuffer));
  views.push_back(add_view(p.geometry, 0, joints, sizeof joints, kArrayBuffer));
  views.push_back(add_view(p.geometry, 0, weights, sizeof weights, kArrayBuffer));
  views.push_back(add_view(p.geometry, 0, lift, sizeof lift, kArrayBuffer));
  // The inverse bind matrix and the animation views get no target.
  views.push_back(add_view(p.geometry, 0, inverse_bind, sizeof inverse_bind));
  views.push_back(add_view(p.animation, 1, times, sizeof times));
  views.push_back(add_view(p.animation, 1, moves, sizeof moves));
  p.albedo = png_bytes(4, 4);
  p.glow = png_bytes(2, 2);
  const json accessors = {
      {{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {1, 1, 0}}},
      {{"bufferView", 1}, {"componentType", 5126}, {"count", 3}, {"type", "VEC2"}},
      {{"bufferView", 2}, {"componentType", 5121}, {"count", 3}, {"type", "VEC4"}},
      {{"bufferView", 3}, {"componentType", 5126}, {"count", 3}, {"type", "VEC4"}},
      {{"bufferView", 4}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}, {"min", {0, 0, 0.5}}, {"max", {0, 0, 0.5}}},
      {{"bufferView", 5}, {"componentType", 5126}, {"count", 1}, {"type", "MAT4"}},
      {{"bufferView", 6}, {"componentType", 5126}, {"count", 2}, {"type", "SCALAR"}, {"min", {0}}, {"max", {1}}},
      {{"bufferView", 7}, {"componentType", 5126}, {"count", 2}, {"type", "VEC3"}}};
  // Both meshes share the position and uv accessors. The joint node is the skin's only joint and
  // the animation's target. Image 0 is a percent-encoded path to textures/albedo map.png, and
  // image 1 a data URI.
  p.doc = {
      {"asset", {{"version", "2.0"}, {"generator", "engine test fixture"}, {"extras", {{"kept", true}}}}},
      {"extensionsUsed", {"KHR_materials_clearcoat", "KHR_texture_transform", "KHR_materials_emissive_strength"}},
      {"extensionsRequired", {"KHR_texture_transform"}},
      {"scene", 0},
      {"scenes", {{{"nodes", {0, 1, 2, 3}}, {"extras", {{"site", "test"}}}}}},
      {"nodes",
       {{{"name", "body"}, {"mesh", 0}, {"skin", 0}},
        {{"name", "morph"}, {"mesh", 1}, {"translation", {2, 0, 0}}},
        {{"name", "joint"}},
        {{"name", "eye"}, {"camera", 0}, {"translation", {0, 0, 5}}}}},
      {"meshes",
       {{{"name", "skinned"},
         {"primitives",
          {{{"attributes", {{"POSITION", 0}, {"TEXCOORD_0", 1}, {"JOINTS_0", 2}, {"WEIGHTS_0", 3}}}, {"material", 0}}}}},
        {{"name", "morphing"},
         {"primitives", {{{"attributes", {{"POSITION", 0}, {"TEXCOORD_0", 1}}}, {"targets", {{{"POSITION", 4}}}}, {"material", 1}}}},
         {"weights", {0.5}},
         {"extras", {{"targetNames", {"lift"}}}}}}},
      {"skins", {{{"joints", {2}}, {"inverseBindMatrices", 5}}}},
      {"animations",
       {{{"name", "lift"},
         {"channels", {{{"sampler", 0}, {"target", {{"node", 2}, {"path", "translation"}}}}}},
         {"samplers", {{{"input", 6}, {"output", 7}, {"interpolation", "LINEAR"}}}}}}},
      {"cameras", {{{"type", "perspective"}, {"perspective", {{"yfov", 0.8}, {"znear", 0.1}}}}}},
      {"materials",
       {{{"name", "coat"},
         {"pbrMetallicRoughness",
          {{"baseColorTexture",
            {{"index", 0}, {"extensions", {{"KHR_texture_transform", {{"offset", {0.5, 0}}, {"scale", {2, 2}}}}}}}}}},
         {"extensions", {{"KHR_materials_clearcoat", {{"clearcoatFactor", 1}, {"clearcoatTexture", {{"index", 1}}}}}}},
         {"extras", {{"note", "kept"}}}},
        {{"name", "glow"},
         {"emissiveTexture", {{"index", 1}}},
         {"emissiveFactor", {1, 1, 1}},
         {"extensions", {{"KHR_materials_emissive_strength", {{"emissiveStrength", 2}}}}}}}},
      // Mirrored and clamped wrapping.
      {"samplers", {{{"wrapS", 33648}, {"wrapT", 33071}}}},
      {"textures", {{{"sampler", 0}, {"source", 0}}, {{"source", 1}}}},
      {"images",
       {{{"name", "albedo"}, {"uri", "textures/albedo%20map.png"}},
        {{"name", "glow"}, {"uri", "data:image/png;base64," + engine::mesh::base64_encode(p.glow)}}}},
      {"accessors", accessors},
      {"bufferViews", views},
      {"buffers",
       {{{"byteLength", p.geometry.size()}, {"uri", "data/geometry.bin"}},
        {{"byteLength", p.animation.size()},
         {"uri", "data:application/octet-stream;base64," + engine::mesh::base64_encode(p.animation)}}}}};
  return p;
}

}  // namespace

namespace {

// The triangle (0 0 0, 1 0 0, 0 1 0) as a Draco stream; `position` receives
// the id its positions have in the stream.
std::string draco_triangle(uint32_t* position) {
  draco::TriangleSoupMeshBuilder builder;
  builder.Start(1);
  const int attribute = builder.AddAttribute(draco::GeometryAttribute::POSITION, 3, draco::DT_FLOAT32);
  const float corners[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  builder.SetAttributeValuesForFace(attribute, draco::FaceIndex(0), corners[0], corners[1], corners[2]);
  const std::unique_ptr<draco::Mesh> mesh = builder.Finalize();
  *position = mesh->attribute(attribute)->unique_id();
  draco::Encoder encoder;
  draco::EncoderBuffer out;
  const draco::Status status = encoder.EncodeMeshToBuffer(*mesh, &out);
  // An encoding failure fails the test but still returns, with whatever the buffer holds.
  EXPECT_TRUE(status.ok()) << status.error_msg_string();
  return std::string(out.data(), out.size());
}

}  // namespace

fs::path write_compressed_triangle(const fs::path& dir, const std::string& extension, bool binary) {
  const float box_min[] = {0, 0, 0};
  const float box_max[] = {1, 1, 0};
  uint32_t position = 0;
  size_t stream_size = 0;
  // A meshopt stream is a stand-in: nothing here decodes one.
  std::string compressed;
  if (extension == "KHR_draco_mesh_compression") {
    compressed = draco_triangle(&position);
    stream_size = compressed.size();
    compressed.resize((compressed.size() + 3) / 4 * 4, '\0');
  } else {
    // Forty bytes: 24 for the attributes at offset 0 and 16 for the triangles at 24, as the
    // extension views below declare.
    for (int i = 0; i < 40; ++i) compressed.push_back(static_cast<char>(i * 7 + 1));
  }
  json doc = {{"asset", {{"version", "2.0"}}},
              {"extensionsUsed", {extension}},
              {"extensionsRequired", {extension}},
              {"scene", 0},
              {"scenes", {{{"nodes", {0}}}}},
              {"nodes", {{{"mesh", 0}}}},
              {"accessors",
               {{{"componentType", 5126}, {"count", 3}, {"type", "VEC3"},
                 {"min", {box_min[0], box_min[1], box_min[2]}}, {"max", {box_max[0], box_max[1], box_max[2]}}},
                {{"componentType", 5123}, {"count", 3}, {"type", "SCALAR"}}}}};
  json primitive = {{"attributes", {{"POSITION", 0}}}, {"indices", 1}};
  json buffer = {{"byteLength", compressed.size()}};
  if (extension == "KHR_draco_mesh_compression") {
    doc["bufferViews"] = json::array({{{"buffer", 0}, {"byteLength", stream_size}}});
    primitive["extensions"] = {{extension, {{"bufferView", 0}, {"attributes", {{"POSITION", position}}}}}};
    doc["buffers"] = json::array({buffer});
  } else {
    // The plain views lie in a fallback buffer that holds no bytes.
    doc["accessors"][0]["bufferView"] = 0;
    doc["accessors"][1]["bufferView"] = 1;
    // The plain views describe 3 vertices of 12 bytes then 3 indices of 2 bytes, 36 and 6 bytes,
    // inside a fallback of 44, which is 42 rounded up to four.
    json attributes = {{"buffer", 0}, {"byteLength", 24}, {"byteStride", 12}, {"count", 3}, {"mode", "ATTRIBUTES"}};
    json triangles = {{"buffer", 0}, {"byteOffset", 24}, {"byteLength", 16}, {"byteStride", 2}, {"count", 3}, {"mode", "TRIANGLES"}};
    doc["bufferViews"] = json::array();
    doc["bufferViews"].push_back({{"buffer", 1}, {"byteLength", 36}, {"byteStride", 12}, {"target", 34962},
                                  {"extensions", {{extension, attributes}}}});
    doc["bufferViews"].push_back({{"buffer", 1}, {"byteOffset", 36}, {"byteLength", 6}, {"target", 34963},
                                  {"extensions", {{extension, triangles}}}});
    json fallback = {{"byteLength", 44}, {"extensions", {{extension, {{"fallback", true}}}}}};
    doc["buffers"] = json::array({buffer, fallback});
  }
  doc["meshes"] = {{{"primitives", {primitive}}}};
  fs::create_directories(dir);
  if (binary) {
    write_file(dir / "compressed.glb", glb_bytes(doc, compressed));
    return dir / "compressed.glb";
  }
  // Only buffer 0 gets a data URI; the fallback buffer stays without one in both forms.
  doc["buffers"][0]["uri"] = "data:application/octet-stream;base64," + engine::mesh::base64_encode(compressed);
  write_file(dir / "compressed.gltf", doc.dump());
  return dir / "compressed.gltf";
}

namespace {

// Three corners of a triangle as the builder wants them, from one attribute's
// values per quad corner.
template <typename T, size_t N>
void set_face(draco::TriangleSoupMeshBuilder& builder, int attribute, int face, const std::array<T, N>* corners,
              std::array<int, 3> picked) {
  // picked indexes into corners, so {1, 3, 2} takes corners b, d and c for the face.
  builder.SetAttributeValuesForFace(attribute, draco::FaceIndex(face), corners[picked[0]].data(),
                                    corners[picked[1]].data(), corners[picked[2]].data());
}

}  // namespace

// A unit square as two triangles whose positions, normals and uvs are Draco-compressed and stored
// as normalized integers, so both extensions are required. Normalized int16 reads as value /
// 32767, so 32767 is 1. The node then scales by 4 and moves by (1, 2, 3), putting the square at x
// 1 to 5, y 2 to 6, z 3. Accessor min and max are in the integer units, and the stream is padded
// as in write_compressed_triangle.
fs::path write_quantized_draco_quad(const fs::path& dir, bool binary) {
  // Corners a (0 0), b (1 0), c (0 1), d (1 1) of the unit square; faces a b c and b d c.
  const std::array<int16_t, 3> positions[] = {{0, 0, 0}, {32767, 0, 0}, {0, 32767, 0}, {32767, 32767, 0}};
  const std::array<int8_t, 3> normals[] = {{0, 0, 127}, {0, 0, 127}, {0, 0, 127}, {0, 0, 127}};
  // v runs opposite to y: corner a at (0, 0) gets v 65535, and c at (0, 1) gets v 0.
  const std::array<uint16_t, 2> uvs[] = {{0, 65535}, {65535, 65535}, {0, 0}, {65535, 0}};
  draco::TriangleSoupMeshBuilder builder;
  builder.Start(2);
  // The final true marks each attribute as normalized.
  const int position = builder.AddAttribute(draco::GeometryAttribute::POSITION, 3, draco::DT_INT16, true);
  const int normal = builder.AddAttribute(draco::GeometryAttribute::NORMAL, 3, draco::DT_INT8, true);
  const int uv = builder.AddAttribute(draco::GeometryAttribute::TEX_COORD, 2, draco::DT_UINT16, true);
  for (const auto& [face, picked] : {std::pair{0, std::array<int, 3>{0, 1, 2}}, std::pair{1, std::array<int, 3>{1, 3, 2}}}) {
    set_face(builder, position, face, positions, picked);
    set_face(builder, normal, face, normals, picked);
    set_face(builder, uv, face, uvs, picked);
  }
  const std::unique_ptr<draco::Mesh> mesh = builder.Finalize();
  draco::Encoder encoder;
  draco::EncoderBuffer out;
  const draco::Status status = encoder.EncodeMeshToBuffer(*mesh, &out);
  EXPECT_TRUE(status.ok()) << status.error_msg_string();
  std::string stream(out.data(), out.size());
  const size_t stream_size = stream.size();
  stream.resize((stream.size() + 3) / 4 * 4, '\0');

  // The accessor counts follow the number of points in the finalized mesh, whatever the builder
  // made of the six corners.
  const uint64_t points = mesh->num_points();
  const std::vector<std::string> extensions = {"KHR_draco_mesh_compression", "KHR_mesh_quantization"};
  json doc = {
      {"asset", {{"version", "2.0"}}},
      {"extensionsUsed", extensions},
      {"extensionsRequired", extensions},
      {"scene", 0},
      {"scenes", {{{"nodes", {0}}}}},
      // The integers stand for the unit square: the node makes it 4 wide at (1 2 3).
      {"nodes", {{{"mesh", 0}, {"translation", {1, 2, 3}}, {"scale", {4, 4, 4}}}}},
      {"accessors",
       {{{"componentType", 5122}, {"normalized", true}, {"count", points}, {"type", "VEC3"},
         {"min", {0, 0, 0}}, {"max", {32767, 32767, 0}}},
        {{"componentType", 5120}, {"normalized", true}, {"count", points}, {"type", "VEC3"}},
        {{"componentType", 5123}, {"normalized", true}, {"count", points}, {"type", "VEC2"}},
        {{"componentType", 5123}, {"count", 6}, {"type", "SCALAR"}}}},
      {"bufferViews", {{{"buffer", 0}, {"byteLength", stream_size}}}},
      {"buffers", {{{"byteLength", stream.size()}}}},
      {"meshes",
       {{{"primitives",
          {{{"attributes", {{"POSITION", 0}, {"NORMAL", 1}, {"TEXCOORD_0", 2}}},
            {"indices", 3},
            {"extensions",
             {{"KHR_draco_mesh_compression",
               {{"bufferView", 0},
                {"attributes",
                 {{"POSITION", mesh->attribute(position)->unique_id()},
                  {"NORMAL", mesh->attribute(normal)->unique_id()},
                  {"TEXCOORD_0", mesh->attribute(uv)->unique_id()}}}}}}}}}}}}}};
  fs::create_directories(dir);
  if (binary) {
    write_file(dir / "quantized.glb", glb_bytes(doc, stream));
    return dir / "quantized.glb";
  }
  doc["buffers"][0]["uri"] = "data:application/octet-stream;base64," + engine::mesh::base64_encode(stream);
  write_file(dir / "quantized.gltf", doc.dump());
  return dir / "quantized.gltf";
}

// edit, when given, changes the document before it is written, for tests that need one part
// altered or removed. The side files are written where the document's uris point, the albedo under
// its decoded name with a space.
fs::path write_rich_gltf(const fs::path& dir, const std::function<void(json&)>& edit) {
  RichParts p = rich_parts();
  if (edit) edit(p.doc);
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "textures");
  write_file(dir / "data" / "geometry.bin", p.geometry);
  write_file(dir / "textures" / "albedo map.png", p.albedo);
  write_file(dir / "rich.gltf", p.doc.dump());
  return dir / "rich.gltf";
}

namespace {

// Folds the parts into one binary chunk. Geometry is padded to four, and the animation is appended
// at animation_base, so each buffer 1 view is shifted by it: with the sizes from rich_parts the
// base is 220, times land at 220 and moves at 228. Every view then names buffer 0. The albedo is
// appended as a new view, and image 0 is switched from its file path to that view; the glow image
// stays a data URI. p is taken by value, so the caller's parts are untouched.
std::string rich_glb_bytes(RichParts p) {
  std::string bin = p.geometry;
  bin.resize((bin.size() + 3) / 4 * 4, '\0');
  const size_t animation_base = bin.size();
  bin += p.animation;
  for (auto& view : p.doc["bufferViews"]) {
    if (view["buffer"] == 1) view["byteOffset"] = view["byteOffset"].get<size_t>() + animation_base;
    view["buffer"] = 0;
  }
  p.doc["bufferViews"].push_back(add_view(bin, 0, p.albedo.data(), p.albedo.size()));
  p.doc["images"][0] = {{"name", "albedo"}, {"bufferView", p.doc["bufferViews"].size() - 1}, {"mimeType", "image/png"}};
  // byteLength is the unpadded size; the padding after it only fills out the chunk.
  p.doc["buffers"] = json::array({{{"byteLength", bin.size()}}});
  bin.resize((bin.size() + 3) / 4 * 4, '\0');
  return glb_bytes(p.doc, bin);
}

// Writes four bytes at the offset in host byte order, the way glb_json and write_glb_declaring
// read them back.
void put_u32_le(std::string& bytes, size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }

}  // namespace

fs::path write_rich_glb(const fs::path& dir) {
  fs::create_directories(dir);
  write_file(dir / "rich.glb", rich_glb_bytes(rich_parts()));
  return dir / "rich.glb";
}

// Produces a glb whose JSON or BIN chunk declares `declared` as its length instead of the real
// one. The padding extra makes the JSON chunk about 16 KiB. The JSON length is read from bytes 12
// to 15, and the BIN length field sits at 20 + that length, past the 12-byte header, the 8-byte
// JSON chunk header and the JSON.
fs::path write_glb_declaring(const fs::path& dir, bool json_chunk, uint32_t declared) {
  RichParts p = rich_parts();
  p.doc["extras"] = {{"padding", std::string(16 * 1024, '.')}};
  std::string bytes = rich_glb_bytes(std::move(p));
  uint32_t json_length = 0;
  std::memcpy(&json_length, bytes.data() + 12, 4);
  put_u32_le(bytes, json_chunk ? 12 : 20 + json_length, declared);
  fs::create_directories(dir);
  write_file(dir / "declaring.glb", bytes);
  return dir / "declaring.glb";
}

// Reads source with no Assimp post-processing and exports it with the exporter id, e.g. fbxa or
// glb2. On a failed import the test fails and target is answered without being written.
fs::path export_with_assimp(const fs::path& source, const fs::path& target, const char* exporter) {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(source.string(), 0);
  EXPECT_TRUE(scene) << importer.GetErrorString();
  if (!scene) return target;
  Assimp::Exporter out;
  EXPECT_EQ(out.Export(scene, exporter, target.string()), AI_SUCCESS) << out.GetErrorString();
  return target;
}

// Exports to ASCII FBX. Then, for each property, it rewrites the values after the property's four
// quoted fields, keeping name, type, label and flags. Each property must be found, and
// regex_replace changes every line that matches.
fs::path fbx_text_with(const fs::path& source, const fs::path& target, const std::map<std::string, std::string>& properties) {
  std::string text = read_file(export_with_assimp(source, target, "fbxa"));
  for (const auto& [name, values] : properties) {
    // P: "name", "type", "label", "flags", values...
    const std::regex line("(P: \"" + name + "\", \"[^\"]*\", \"[^\"]*\", \"[^\"]*\", )[^\r\n]*");
    EXPECT_TRUE(std::regex_search(text, line)) << "no property " << name << " to set";
    text = std::regex_replace(text, line, "$01" + values);  // two digits: the values may start with one
  }
  write_file(target, text);
  return target;
}

// Joins the source folder macro with the file's place under tests/engine/models at compile time.
fs::path blender_default_cube_fbx() { return YELT_SOURCE_DIR "/tests/engine/models/blender_default_cube.fbx"; }

fs::path blender_cube_with_blend_shapes_fbx() {
  return YELT_SOURCE_DIR "/tests/engine/models/blender_cube_blend_shapes.fbx";
}

std::string engine_path() { return YELT_ENGINE; }

// Spawns the engine with args and captures both streams. A failed spawn fails the test and answers
// a default EngineRun. The result file is read only when a path is given and the file exists; JSON
// that does not parse becomes a discarded value rather than throwing.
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

// The probe command, with its record written to record; the same file is parsed back as the
// result.
EngineRun probe(const fs::path& input, const fs::path& record) {
  return run_engine({"probe", "--input", input.string(), "--output", record.string()}, record);
}

// The request that the engine's convert command reads: a fixed job id, schema version 1, and
// params as given. An empty src is sent as null, leaving the source format unset.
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

// Writes request.json and reads result.json in dir, so calls that share a folder overwrite each
// other's files.
EngineRun convert(const fs::path& dir, const fs::path& input, const std::string& src, const std::string& dst,
                  const fs::path& output, const json& params) {
  write_file(dir / "request.json", convert_request(input, src, dst, output, params).dump(2));
  return run_engine({"convert", "--request", (dir / "request.json").string(), "--result", (dir / "result.json").string()},
                    dir / "result.json");
}

// Like convert with empty params, plus a program_folders list holding the given paths as strings.
EngineRun convert_shut(const fs::path& dir, const fs::path& input, const std::string& src, const std::string& dst,
                       const fs::path& output, const std::vector<fs::path>& program_folders) {
  json request = convert_request(input, src, dst, output, json::object());
  request["program_folders"] = json::array();
  for (const fs::path& folder : program_folders) request["program_folders"].push_back(folder.string());
  write_file(dir / "request.json", request.dump(2));
  return run_engine({"convert", "--request", (dir / "request.json").string(), "--result", (dir / "result.json").string()},
                    dir / "result.json");
}

// Runs the node validation script on file, adding --external when asked. Both a spawn and a
// successful exit are expected. A spawn failure answers null json, and stdout that does not parse
// gives a discarded value; callers see either as not an object.
json validate_gltf(const fs::path& file, bool external) {
  SpawnOptions options;
  options.program = "node";
  options.args = {YELT_SOURCE_DIR "/tests/engine/validate_gltf.mjs", file.string()};
  if (external) options.args.push_back("--external");
  options.stdout_mode = ChildOutput::kCapture;
  options.stderr_mode = ChildOutput::kCapture;
  auto run = run_and_capture(options);
  EXPECT_TRUE(run && run->status.success()) << (run ? run->stderr_text : run.error());
  if (!run) return json();
  return json::parse(run->stdout_text, nullptr, false);
}

// Imports file with triangulation, so each counted face is a triangle. The walk multiplies each
// node's transform onto its parent's, counts every node, adds a mesh's faces once per node that
// places it, and widens the bounds with each world-space vertex. E.g. vertex (2, 2, 0) of a mesh
// placed by a node scaling by 2 and moving (0, 5, 0), under a parent moving (10, 0, 0), lands at
// (14, 9, 0).
SceneFacts read_back(const fs::path& file) {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(file.string(), aiProcess_Triangulate);
  EXPECT_TRUE(scene) << importer.GetErrorString();
  SceneFacts facts;
  if (!scene) return facts;
  facts.meshes = scene->mNumMeshes;
  facts.materials = scene->mNumMaterials;
  facts.embedded_textures = scene->mNumTextures;
  // Bounds start inverted; with no vertices, lo stays above hi and each size comes out 0.
  std::array<double, 3> lo{HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  std::function<void(const aiNode*, const aiMatrix4x4&)> walk = [&](const aiNode* node, const aiMatrix4x4& parent) {
    ++facts.nodes;
    const aiMatrix4x4 world = parent * node->mTransformation;
    for (unsigned i = 0; i < node->mNumMeshes; ++i) {
      const aiMesh& mesh = *scene->mMeshes[node->mMeshes[i]];
      facts.triangles += mesh.mNumFaces;
      for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
        const aiVector3D at = world * mesh.mVertices[v];
        for (int a = 0; a < 3; ++a) lo[a] = std::min<double>(lo[a], at[a]), hi[a] = std::max<double>(hi[a], at[a]);
      }
    }
    for (unsigned c = 0; c < node->mNumChildren; ++c) walk(node->mChildren[c], world);
  };
  walk(scene->mRootNode, aiMatrix4x4());
  for (int a = 0; a < 3; ++a) facts.size[a] = hi[a] >= lo[a] ? hi[a] - lo[a] : 0;
  return facts;
}

// The JSON chunk starts at byte 20, after the 12-byte header and the chunk's length and type; its
// length is read from bytes 12 to 15. Files shorter than 20 bytes or without the glTF magic give
// null json, and JSON that does not parse gives a discarded value.
json glb_json(const fs::path& file) {
  const std::string bytes = read_file(file);
  if (bytes.size() < 20 || bytes.compare(0, 4, "glTF") != 0) return json();
  uint32_t length = 0;
  std::memcpy(&length, bytes.data() + 12, 4);
  return json::parse(bytes.substr(20, length), nullptr, false);
}

// Reads an accessor's raw values from the glb's BIN chunk, whose data starts at 20 + JSON length +
// 8. Byte size is 1 for 5121, 2 for 5123 and 4 otherwise. 5126 is read as a float and the others
// as unsigned integers, without normalization. Without a byteStride the elements are packed: a
// float VEC2 has stride 8, so component c of element i is at start + 8 i + 4 c.
std::vector<double> glb_accessor_values(const fs::path& glb, size_t index) {
  const std::string bytes = read_file(glb);
  const json doc = glb_json(glb);
  uint32_t json_length = 0;
  std::memcpy(&json_length, bytes.data() + 12, 4);
  const size_t bin = 20 + json_length + 8;
  const json& accessor = doc["accessors"][index];
  const std::string type = accessor["type"];
  const size_t components = type == "SCALAR" ? 1 : type == "VEC2" ? 2 : type == "VEC3" ? 3 : 4;
  const int component_type = accessor["componentType"];
  const size_t size = component_type == 5121 ? 1 : component_type == 5123 ? 2 : 4;
  const json& view = doc["bufferViews"][accessor["bufferView"].get<size_t>()];
  const size_t start = bin + view.value("byteOffset", size_t{0}) + accessor.value("byteOffset", size_t{0});
  const size_t stride = view.value("byteStride", components * size);
  std::vector<double> out;
  for (size_t i = 0; i < accessor["count"].get<size_t>(); ++i) {
    for (size_t c = 0; c < components; ++c) {
      const char* at = bytes.data() + start + i * stride + c * size;
      if (component_type == 5126) {
        float v;
        std::memcpy(&v, at, 4);
        out.push_back(v);
      } else {
        uint32_t v = 0;
        std::memcpy(&v, at, size);
        out.push_back(v);
      }
    }
  }
  return out;
}

// Every primitive must be indexed, with positions three floats per vertex. Indices are taken three
// at a time, and a trailing one or two are dropped by t + 2 < size.
std::vector<Triangle> glb_triangles(const fs::path& glb) {
  const json doc = glb_json(glb);
  std::vector<Triangle> out;
  for (const auto& mesh : doc["meshes"]) {
    for (const auto& primitive : mesh["primitives"]) {
      const auto positions = glb_accessor_values(glb, primitive["attributes"]["POSITION"].get<size_t>());
      const auto indices = glb_accessor_values(glb, primitive["indices"].get<size_t>());
      for (size_t t = 0; t + 2 < indices.size(); t += 3) {
        Triangle triangle;
        for (size_t c = 0; c < 3; ++c) {
          const auto v = static_cast<size_t>(indices[t + c]);
          triangle[c] = {positions[v * 3], positions[v * 3 + 1], positions[v * 3 + 2]};
        }
        out.push_back(triangle);
      }
    }
  }
  return out;
}

// Sums a · (b × c) / 6 over the triangles. For a closed mesh that is its volume: positive when
// faces wind counter-clockwise seen from outside, negative when the winding is reversed. E.g. a
// closed unit cube gives 1 or -1 by its winding.
double signed_volume(const std::vector<Triangle>& triangles) {
  double sum = 0;
  for (const Triangle& t : triangles) {
    const auto& [a, b, c] = t;
    sum += a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
  }
  return sum / 6;
}

// Lists the names in dir that begin with a dot, without looking into subfolders. The error code
// keeps a missing folder from throwing; the list is then empty. The order follows the directory
// iteration.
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
