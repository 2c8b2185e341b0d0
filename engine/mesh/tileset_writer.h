// A 3D Tiles 1.1 tile set from an imported scene: the triangles are split
// into tiles of bounded size by a median split of their centres, each tile a
// glb content with its own materials and images.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine_error.h"
#include "mesh/scene_import.h"
#include "mesh/scene_to_gltf.h"

namespace yelt::engine::mesh {

// Where the model's origin stands on the WGS 84 ellipsoid.
struct Anchor {
  double longitude = 0;  // degrees
  double latitude = 0;   // degrees
  double height = 0;     // metres above the ellipsoid
};

struct TilesetOptions {
  std::optional<Anchor> anchor;
  uint32_t max_triangles_per_tile = 50000;
};

struct TilesetCounts {
  WrittenCounts written;
  uint64_t tiles = 0;
};

// The east-north-up frame at the anchor, as a column-major 4x4 matrix to
// earth-centred, earth-fixed coordinates.
std::array<double, 16> east_north_up_to_ecef(const Anchor& anchor);

TilesetCounts write_scene_tileset(const ImportedScene& scene, const std::filesystem::path& output_dir,
                                  const TilesetOptions& options, const ProgressFn& progress, double from, double to);

}  // namespace yelt::engine::mesh
