/*
 * Reads and writes the glb container: a 12-byte header, a JSON chunk, then an optional binary
 * chunk. read_glb_layout only checks offsets and lengths through a ranged reader that the caller
 * supplies. GlbFile opens the input confined to its folder, keeps the descriptor, and later reads
 * any chunk by offset on demand. write_glb emits the same layout, padding each chunk to a multiple
 * of four bytes.
 */
#include "mesh/glb_container.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/errno_text.h"
#include "engine_error.h"
#include "input_folder.h"
#include "file_reads.h"

namespace yelt::engine::mesh {

namespace {

constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kChunkHeaderSize = 8;
constexpr uint32_t kJsonChunk = 0x4E4F534A;  // "JSON"
constexpr uint32_t kBinChunk = 0x004E4942;   // "BIN\0"

// Little-endian whatever the host's byte order, as the container defines it.
uint32_t u32_at(const char* bytes) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[3])) << 24;
}

void append_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Every structural error goes through here, so all such messages share the "the glb file" prefix.
[[noreturn]] void unsound(const std::string& what) { throw EngineError("the glb file " + what); }

struct ChunkHeader {
  uint32_t length;
  uint32_t type;
};

ChunkHeader chunk_header_at(const ReadAt& read_at, uint64_t offset) {
  char bytes[kChunkHeaderSize];
  // With GlbFile's reader, a short read also lands here, not only an error.
  if (!read_at(offset, bytes, sizeof bytes)) unsound("cannot be read at byte " + std::to_string(offset));
  return {u32_at(bytes), u32_at(bytes + 4)};
}

}  // namespace

GlbLayout read_glb_layout(uint64_t file_size, const ReadAt& read_at) {
  if (file_size < kHeaderSize) {
    unsound("is truncated: it holds " + std::to_string(file_size) + " bytes, fewer than its 12-byte header");
  }
  char header[kHeaderSize];
  if (!read_at(0, header, sizeof header)) unsound("cannot be read");
  if (std::memcmp(header, "glTF", 4) != 0) unsound("does not start with the glb signature");
  if (const uint32_t version = u32_at(header + 4); version != 2) {
    unsound("has version " + std::to_string(version) + "; only version 2 is read");
  }
  // The declared total bounds every chunk; bytes beyond it are not part of the container.
  const uint64_t declared = u32_at(header + 8);
  // Later checks measure against this declared end, not the file size, so bytes past it are never
  // read as chunks.
  if (declared > file_size) {
    unsound("is truncated: its header declares " + std::to_string(declared) + " bytes but the file holds " +
            std::to_string(file_size));
  }
  const uint64_t end = declared;
  if (end < kHeaderSize + kChunkHeaderSize) unsound("is truncated: it ends before its JSON chunk");

  GlbLayout layout;
  const ChunkHeader json = chunk_header_at(read_at, kHeaderSize);
  if (json.type != kJsonChunk) unsound("does not begin with a JSON chunk");
  const uint64_t json_offset = kHeaderSize + kChunkHeaderSize;
  if (json.length == 0) unsound("has an empty JSON chunk");
  // Written as a subtraction from end, which is at least 20 here, so the comparison cannot
  // overflow.
  if (json.length > end - json_offset) {
    unsound("is truncated or damaged: its JSON chunk declares " + std::to_string(json.length) + " bytes but only " +
            std::to_string(end - json_offset) + " follow");
  }
  layout.json = {json_offset, json.length};

  const uint64_t next = json_offset + json.length;
  // A JSON chunk that reaches the declared end exactly means there is no binary chunk.
  if (next == end) return layout;
  if (end - next < kChunkHeaderSize) {
    unsound("is truncated: " + std::to_string(end - next) + " bytes after its JSON chunk are too few for a chunk header");
  }
  const ChunkHeader bin = chunk_header_at(read_at, next);
  const uint64_t bin_offset = next + kChunkHeaderSize;
  if (bin.length > end - bin_offset) {
    unsound("is truncated or damaged: its binary chunk declares " + std::to_string(bin.length) + " bytes but only " +
            std::to_string(end - bin_offset) + " follow");
  }
  // Chunks of other types may follow and are ignored, as the format asks.
  if (bin.type == kBinChunk) layout.bin = GlbChunk{bin_offset, bin.length};
  return layout;
}

GlbFile::GlbFile(const std::filesystem::path& file) : file_(file) {
  ConfinedFile opened = open_input_file(file);
  fd_ = std::move(opened.fd);
  layout_ = read_glb_layout(opened.size, [this](uint64_t offset, char* out, size_t size) {
    // Anything short of the full range counts as a failure, including an error.
    return read_at(fd_.get(), out, size, offset) == size;
  });
}

std::string GlbFile::read(const GlbChunk& chunk) const {
  std::string bytes(chunk.length, '\0');
  const auto done = read_at(fd_.get(), bytes.data(), bytes.size(), chunk.offset);
  if (!done) throw EngineError("cannot read " + file_.string() + ": " + errno_text(errno));
  // The layout was checked against the size at open time, so fewer bytes now means the file
  // changed since.
  if (*done < bytes.size()) throw EngineError("the glb file " + file_.filename().string() + " shrank while it was read");
  return bytes;
}

void pad_to_four(std::string& bytes, char fill) { bytes.resize((bytes.size() + 3) / 4 * 4, fill); }

void write_glb(std::ostream& out, std::string json_text, std::string_view bin) {
  pad_to_four(json_text, ' ');
  // Example: JSON of 10 bytes pads to 12 and a 5-byte buffer to an 8-byte chunk, so total = 12 + 8
  // + 12 + 8 + 8 = 48.
  const uint64_t bin_chunk = bin.empty() ? 0 : (bin.size() + 3) / 4 * 4;
  const uint64_t total = kHeaderSize + kChunkHeaderSize + json_text.size() + (bin.empty() ? 0 : kChunkHeaderSize + bin_chunk);
  if (total > std::numeric_limits<uint32_t>::max()) throw EngineError("the result is too large for one glb file (4 GiB)");
  std::string head = "glTF";
  append_u32(head, 2);
  append_u32(head, static_cast<uint32_t>(total));
  // The JSON chunk length is its padded size, already a multiple of four.
  append_u32(head, static_cast<uint32_t>(json_text.size()));
  head += "JSON";
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  out.write(json_text.data(), static_cast<std::streamsize>(json_text.size()));
  if (bin.empty()) return;
  std::string bin_head;
  append_u32(bin_head, static_cast<uint32_t>(bin_chunk));
  bin_head.append("BIN\0", 4);
  out.write(bin_head.data(), static_cast<std::streamsize>(bin_head.size()));
  out.write(bin.data(), static_cast<std::streamsize>(bin.size()));
  // Writes the 0 to 3 zero bytes that pad the binary chunk out to bin_chunk.
  out.write("\0\0\0", static_cast<std::streamsize>(bin_chunk - bin.size()));
}

}  // namespace yelt::engine::mesh
