// Size and tile-content count of a finished output, as the result record states them.
#pragma once

#include <cstdint>
#include <filesystem>

namespace yelt::engine {

struct OutputSize {
  uint64_t size_bytes = 0;
  uint64_t tile_count = 0;  // glb, gltf, b3dm, i3dm, pnts, cmpt and terrain files
};

OutputSize measure_written_output(const std::filesystem::path& output);

}  // namespace yelt::engine
