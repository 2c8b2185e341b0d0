// The engine's vocabulary: format names as the page and the host send them,
// the directions this engine performs, and the keys of its result record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yelt::engine {

inline constexpr const char* kEngineName = "yelt-cli";
inline constexpr const char* kEngineVersion = "0.1.0";

// Format names.
inline constexpr const char* kGlb = "glb";
inline constexpr const char* kGltf = "gltf";
inline constexpr const char* kObj = "obj";
inline constexpr const char* kFbx = "fbx";
inline constexpr const char* kTiles = "3dtiles";

// Keys of the result record and of the probe document.
namespace keys {
inline constexpr const char* kSchemaVersion = "schema_version";
inline constexpr const char* kSuccess = "success";
inline constexpr const char* kError = "error";
inline constexpr const char* kEngine = "engine";
inline constexpr const char* kSrcFormat = "src_format";
inline constexpr const char* kDstFormat = "dst_format";
inline constexpr const char* kSizeBytes = "size_bytes";
inline constexpr const char* kTileCount = "tile_count";
inline constexpr const char* kMeshCount = "mesh_count";
inline constexpr const char* kPrimitiveCount = "primitive_count";
inline constexpr const char* kNodeCount = "node_count";
inline constexpr const char* kTriangleCount = "triangle_count";
inline constexpr const char* kVertexCount = "vertex_count";
inline constexpr const char* kMaterialCount = "material_count";
inline constexpr const char* kTextureCount = "texture_count";
inline constexpr const char* kFeatureCount = "feature_count";
inline constexpr const char* kWarnings = "warnings";
inline constexpr const char* kElapsedMs = "elapsed_ms";
inline constexpr const char* kFormat = "format";
inline constexpr const char* kKind = "kind";
inline constexpr const char* kBoundingBox = "bounding_box";
inline constexpr const char* kCrs = "crs";
}  // namespace keys

// Canonical form of a format name: trimmed, lower case, without leading dots;
// "json" reads as "geojson" and "gdb" as "filegdb".
std::string canonical_format(std::string_view name);

// The format named by a file's extension (or a ".gdb" folder); none when the
// extension names no format this engine knows.
std::optional<std::string> format_of_path(const std::filesystem::path& path);

bool is_mesh_input(std::string_view format);

struct EngineDirection {
  std::string source;
  std::string target;
  std::string status;      // "implemented" or "validated"
  std::string validation;  // what checks the outputs
  std::vector<std::string> via;
};

// Every direction this build performs: the mesh ones, then the vector
// module's when it is part of the build.
std::vector<EngineDirection> engine_directions();
std::optional<EngineDirection> find_direction(std::string_view source, std::string_view target);

}  // namespace yelt::engine
