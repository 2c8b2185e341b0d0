// The engine's vocabulary: format names as the page and the host send them,
// the one table of what each format is and how it is read and written, and
// the keys of its result record.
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
inline constexpr const char* kGeoJson = "geojson";
inline constexpr const char* kShp = "shp";
inline constexpr const char* kKml = "kml";
inline constexpr const char* kKmz = "kmz";
inline constexpr const char* kFileGdb = "filegdb";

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

enum class FormatKind { kMesh, kVector };

struct FormatInfo {
  std::string_view name;                // as requests name it ("geojson")
  std::string_view display_name;        // for messages ("GeoJSON")
  FormatKind kind = FormatKind::kMesh;
  std::vector<std::string> extensions;  // accepted input extensions, lower case with the dot
  bool folder_input = false;            // the input is a folder (file geodatabase)
  bool readable = true;                 // offered as a source
  bool writable = false;                // offered as a target
  // Vector formats: the GDAL drivers behind them.
  std::vector<const char*> read_drivers;  // null-terminated
  const char* write_driver = nullptr;
  std::string_view write_extension;       // the main file's extension, with the dot
  bool needs_wgs84 = false;               // coordinates must be WGS 84 longitude/latitude
  bool single_layer = false;              // one layer per file: several input layers are merged
};

const std::vector<FormatInfo>& engine_formats();
const FormatInfo* find_format(std::string_view canonical_name);

// Canonical form of a format name: trimmed, lower case, without leading dots;
// "json" reads as "geojson" and "gdb" as "filegdb".
std::string canonical_format(std::string_view name);

// The format named by a file's extension (or a ".gdb" folder, with or without
// a trailing separator); null when the extension names no format this engine reads.
const FormatInfo* format_of_path(const std::filesystem::path& path);

bool is_mesh_input(std::string_view format);

// The file a writer of `format` creates for `output`: the output itself, or,
// for a format named by its main file (a shapefile's .shp), the output with
// that extension when it has another one. Extensions compare without case.
std::filesystem::path main_output_file(const std::filesystem::path& output, const FormatInfo& format);

}  // namespace yelt::engine
