// The glb container: a 12-byte header, a JSON chunk and an optional binary
// chunk. Its declared lengths are checked against the file's real size before
// anything is allocated for them, and it is written back the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace yelt::engine::mesh {

// Where one chunk's data lies in the file.
struct GlbChunk {
  uint64_t offset = 0;
  uint32_t length = 0;
};

struct GlbLayout {
  GlbChunk json;
  std::optional<GlbChunk> bin;  // the first chunk after the JSON one, when it is binary
};

// Fills `out` with `size` bytes from `offset`; false when the bytes are not there.
using ReadAt = std::function<bool(uint64_t offset, char* out, size_t size)>;

// The chunk table of a glb of `file_size` bytes. Throws EngineError saying
// what is wrong: truncated, a length beyond the file, a missing JSON chunk.
GlbLayout read_glb_layout(uint64_t file_size, const ReadAt& read_at);

// A glb file on disk, open, its layout checked on opening.
class GlbFile {
 public:
  // Throws EngineError when the file cannot be opened or its layout is unsound.
  explicit GlbFile(const std::filesystem::path& file);
  const GlbLayout& layout() const { return layout_; }
  // The bytes of one chunk of the layout.
  std::string read(const GlbChunk& chunk) const;

 private:
  std::filesystem::path file_;
  UniqueFd fd_;
  GlbLayout layout_;
};

// Appends `fill` up to the next multiple of four bytes.
void pad_to_four(std::string& bytes, char fill);

// Writes the header and both chunks, each padded to four bytes (the JSON with
// spaces). Throws EngineError when the whole exceeds the format's 4 GiB.
void write_glb(std::ostream& out, std::string json_text, std::string_view bin);

}  // namespace yelt::engine::mesh
