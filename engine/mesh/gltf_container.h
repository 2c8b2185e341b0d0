// Between glb and gltf the conversion is a change of container: the JSON
// document stays whole (extensions, animations, skins, morph targets,
// cameras, extras), and every buffer and image it names is gathered into one
// buffer, written as the glb's binary chunk or as a data URI in the gltf.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error.h"

namespace yelt::engine::mesh {

bool is_gltf_container(std::string_view format);

// Mesh compressions: passed whole between glb and gltf; where the values are
// needed, Draco streams are decoded (gltf_draco.h) and meshopt ones refused.
inline constexpr const char* kMeshoptCompression = "EXT_meshopt_compression";
inline constexpr const char* kDracoCompression = "KHR_draco_mesh_compression";

// A glTF 2 document checked whole (its structure; once its buffers are read,
// its indices and numbers), its buffers and images gathered into one buffer.
// External files are read only from inside the input's folder tree: an image
// outside it or missing is left out with a warning, a buffer that cannot be
// read fails the conversion. A fallback buffer of EXT_meshopt_compression that
// holds no bytes stays a buffer of its own after the one buffer, and views into
// it keep their offsets.
struct GatheredGltf {
  nlohmann::ordered_json doc;
  std::string bin;  // the document's buffer 0
  std::vector<std::string> warnings;
};

// None when the input is not a glTF 2 document. Throws EngineError naming the
// first problem found. Progress runs from `from` to `to` percent.
std::optional<GatheredGltf> read_gathered_gltf(const std::filesystem::path& input, const std::string& source_format,
                                               const ProgressFn& progress, double from, double to);

// As a glb, or as a gltf whose one buffer is a data URI (`gathered.bin` is
// then given up).
void write_gathered_gltf(std::ostream& out, GatheredGltf& gathered, bool binary);

// Writes `output` as glb or gltf and answers the counts and warnings for the
// result record; none when the input is not a glTF 2 document, which is then
// left to the mesh importer.
std::optional<nlohmann::json> change_gltf_container(const std::filesystem::path& input, const std::string& source_format,
                                                    const std::filesystem::path& output, bool binary,
                                                    const ProgressFn& progress);

}  // namespace yelt::engine::mesh
