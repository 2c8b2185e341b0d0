/*
 * Adds up the bytes of a finished output, a single file or everything beneath a folder, and counts
 * its files that are tile content by extension.
 */
#include "output_measure.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "common/ascii_text.h"

namespace yelt::engine {
namespace fs = std::filesystem;

namespace {

void add_file(const fs::path& file, uint64_t size, OutputSize& out) {
  // The extension is lowered first, so ".GLB" counts as well as ".glb".
  static const std::array<const char*, 7> kTileContent = {".b3dm", ".i3dm", ".pnts", ".cmpt", ".glb", ".gltf", ".terrain"};
  out.size_bytes += size;
  const std::string ext = ascii_lower(file.extension().string());
  if (std::find(kTileContent.begin(), kTileContent.end(), ext) != kTileContent.end()) ++out.tile_count;
}

}  // namespace

OutputSize measure_written_output(const fs::path& output) {
  OutputSize out;
  std::error_code ec;
  if (fs::is_regular_file(output, ec)) {
    add_file(output, fs::file_size(output, ec), out);
    return out;
  }
  // The default recursive iterator does not descend into linked folders, and the walk ends at the
  // first error it reports.
  for (auto it = fs::recursive_directory_iterator(output, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) add_file(it->path(), it->file_size(ec), out);
  }
  return out;
}

}  // namespace yelt::engine
