// Inputs generated for the engine tests, and running the real engine on them.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace yelt::testing {

using nlohmann::json;

// A glb of `doc` with `bin` (its length a multiple of four) as the binary chunk.
std::string glb_bytes(const json& doc, const std::string& bin);

// A small RGB PNG.
std::string png_bytes(int width, int height);

// A cube of 12 triangles with an MTL whose base colour is tex.png (or as the
// MTL names it, `map_kd`); answers the OBJ path. Without `with_texture` there
// is no tex.png.
std::filesystem::path write_textured_obj(const std::filesystem::path& dir, bool with_texture = true,
                                         const std::string& map_kd = "tex.png");
// The cube's OBJ alone, naming `mtllib` for its material "painted".
std::filesystem::path write_cube_obj(const std::filesystem::path& dir, const std::string& mtllib);
// An MTL text defining "painted" with `map_kd` as its base colour texture.
std::string painted_mtl(const std::string& map_kd);
// An n by n grid of quads (2n² triangles) in one OBJ without material.
std::filesystem::path write_grid_obj(const std::filesystem::path& dir, int n);
// A glTF with a three-level node hierarchy: two meshes (a triangle and a
// quad), the quad used by two nodes; 5 triangles drawn, buffer embedded.
std::filesystem::path write_hierarchy_gltf(const std::filesystem::path& dir);
// A triangle under a chain of `depth` nested nodes, as .gltf or .glb.
std::filesystem::path write_nested_gltf(const std::filesystem::path& dir, int depth, bool binary);
// A triangle with texture coordinates drawn with material 0 (which the
// caller adds), its buffer embedded; `bin` receives the buffer's bytes.
json textured_triangle_gltf(std::string* bin = nullptr);
// A textured quad in a glb whose PNG image lies in its binary chunk.
std::filesystem::path write_textured_glb(const std::filesystem::path& dir);
// The triangle (0 0 0, 1 0 0, 0 1 0) held by a compression `extension` that
// the document requires: KHR_draco_mesh_compression (a real stream; accessors
// without a view, the primitive naming the stream) or EXT_meshopt_compression
// (views in a fallback buffer without bytes, their 40 stream bytes in buffer
// 0 stand-ins that nothing here decodes).
std::filesystem::path write_compressed_triangle(const std::filesystem::path& dir, const std::string& extension,
                                                bool binary);
// A unit square of two triangles at (1 2 3), 4 wide (its node's transform),
// compressed with KHR_draco_mesh_compression and stored as normalized integers
// (KHR_mesh_quantization: positions as shorts, normals as bytes, texture
// coordinates as unsigned shorts), as common glTF tools write it; its normals
// face +z, its texture coordinates span 0 to 1.
std::filesystem::path write_quantized_draco_quad(const std::filesystem::path& dir, bool binary);
// A glTF whose document carries what a mesh importer drops: a skin, an
// animation, a morph target, a camera, material and texture extensions, a
// sampler and extras. Its geometry buffer ("data/geometry.bin") and one image
// ("textures/albedo map.png") lie in folders beside it; the animation buffer
// and the other image are data URIs.
// `edit` may change the document before it is written.
std::filesystem::path write_rich_gltf(const std::filesystem::path& dir,
                                      const std::function<void(json&)>& edit = nullptr);
// The same document as "rich.glb": both buffers and the first image in its
// binary chunk, the second image still a data URI.
std::filesystem::path write_rich_glb(const std::filesystem::path& dir);
// A glb of about 17 KB (the rich one with padding in its extras) whose JSON
// chunk, or binary chunk, declares `declared` bytes; the header's total is
// the file's true size.
std::filesystem::path write_glb_declaring(const std::filesystem::path& dir, bool json_chunk, uint32_t declared);
// A scene re-written by one of assimp's exporters ("fbxa", "glb2").
std::filesystem::path export_with_assimp(const std::filesystem::path& source, const std::filesystem::path& target,
                                         const char* exporter);
// The text FBX assimp writes of `source`, each property named in `properties`
// (a `P: "UnitScaleFactor"` line) given the values there ("100", "1, 0.3, 0.1").
std::filesystem::path fbx_text_with(const std::filesystem::path& source, const std::filesystem::path& target,
                                    const std::map<std::string, std::string>& properties);
// The default cube of Blender 3.4 (2 m wide) exported with its FBX exporter's
// default settings: in centimetres (UnitScaleFactor 1), the object scaled 100.
std::filesystem::path blender_default_cube_fbx();
// That cube alone, with the blend shapes (shape keys) "Taller" and "Wider".
std::filesystem::path blender_cube_with_blend_shapes_fbx();

struct EngineRun {
  ExitStatus status;
  std::string stderr_text;
  json result;  // result.json, or null
};

std::string engine_path();
EngineRun run_engine(const std::vector<std::string>& args, const std::filesystem::path& result_file = {});
// Writes request.json in `dir` and runs convert; the result lands in dir/result.json.
EngineRun convert(const std::filesystem::path& dir, const std::filesystem::path& input, const std::string& src,
                  const std::string& dst, const std::filesystem::path& output, const json& params = json::object());
// The same for an agent's job: the request names `program_folders`, whose files the input may not bring in.
EngineRun convert_shut(const std::filesystem::path& dir, const std::filesystem::path& input, const std::string& src,
                       const std::string& dst, const std::filesystem::path& output,
                       const std::vector<std::filesystem::path>& program_folders);
// Runs probe on `input`; its record lands in `record`.
EngineRun probe(const std::filesystem::path& input, const std::filesystem::path& record);
json convert_request(const std::filesystem::path& input, const std::string& src, const std::string& dst,
                     const std::filesystem::path& output, const json& params);

// The Khronos validator's report of one glb or gltf file; with `external`
// its resources may lie beside it, else every one must be embedded.
json validate_gltf(const std::filesystem::path& file, bool external = false);

// What assimp reads back from a file.
struct SceneFacts {
  unsigned meshes = 0;
  unsigned triangles = 0;
  unsigned nodes = 0;
  unsigned materials = 0;
  unsigned embedded_textures = 0;
  // The extent of every mesh's vertices placed by its nodes, as the file's own numbers.
  std::array<double, 3> size{};
};
SceneFacts read_back(const std::filesystem::path& file);

// The JSON chunk of a glb file.
json glb_json(const std::filesystem::path& file);

// The values of one accessor of a glb (float or unsigned integer components,
// packed or strided views), element after element.
std::vector<double> glb_accessor_values(const std::filesystem::path& glb, size_t accessor);
using Triangle = std::array<std::array<double, 3>, 3>;
// Every triangle of every primitive of a glb, corners in the order drawn, as
// its mesh holds them (node transforms not applied).
std::vector<Triangle> glb_triangles(const std::filesystem::path& glb);
// The volume a closed surface encloses: positive when its triangles face outwards.
double signed_volume(const std::vector<Triangle>& triangles);

// Files and folders left in `dir` whose name starts with a dot (staging leftovers).
std::vector<std::string> hidden_entries(const std::filesystem::path& dir);

}  // namespace yelt::testing
