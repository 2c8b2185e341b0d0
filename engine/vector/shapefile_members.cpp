#include "shapefile_members.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "engine_error.h"

namespace yelt::engine::vector {

namespace fs = std::filesystem;

namespace {

// The side file of `shp` with this extension, in lower or upper case as it lies there.
fs::path side_file(const fs::path& shp, const char* lower) {
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::error_code ec;
  const fs::path low = fs::path(shp).replace_extension(lower);
  if (fs::is_regular_file(low, ec)) return low;
  return fs::path(shp).replace_extension(upper);
}

uint32_t u32_le(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint16_t u16_le(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

void check_shapefile_members(const fs::path& shp) {
  const std::string name = shp.filename().string();
  const fs::path shx = side_file(shp, ".shx");
  const fs::path dbf = side_file(shp, ".dbf");
  std::error_code ec;
  const auto shx_size = fs::file_size(shx, ec);
  if (ec) return;  // the reader names what is missing
  // The index holds a 100-byte header and eight bytes per shape.
  if (shx_size < 100 || (shx_size - 100) % 8 != 0) {
    throw EngineError("shapefile " + name + " cannot be read whole: its .shx index is damaged");
  }
  const uint64_t shapes = (shx_size - 100) / 8;

  const auto dbf_size = fs::file_size(dbf, ec);
  if (ec) return;
  std::ifstream in(dbf, std::ios::binary);
  unsigned char head[32] = {};
  const auto damaged = [&](const std::string& why) {
    throw EngineError("shapefile " + name + " cannot be read whole: its .dbf attribute file " + why);
  };
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) damaged("is too short to hold a header");
  const uint32_t records = u32_le(head + 4);
  const uint16_t header_length = u16_le(head + 8);
  const uint16_t record_length = u16_le(head + 10);
  // Field descriptors of 32 bytes each follow the header up to a 0x0D; their lengths make up a record after
  // its deletion flag.
  uint64_t fields_length = 0;
  bool terminated = false;
  for (uint64_t at = 32; at + 1 <= header_length; at += 32) {
    unsigned char descriptor[32] = {};
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(descriptor), 1)) break;
    if (descriptor[0] == 0x0D) {
      terminated = true;
      break;
    }
    if (at + 32 > header_length || !in.read(reinterpret_cast<char*>(descriptor) + 1, 31)) break;
    // Character fields may be longer than 255 bytes: the next byte then holds the high part.
    fields_length += descriptor[11] == 'C' ? descriptor[16] + 256u * descriptor[17] : descriptor[16];
  }
  if (header_length < 33 || !terminated || fields_length + 1 != record_length) damaged("has a damaged header");
  const uint64_t needed = header_length + static_cast<uint64_t>(records) * record_length;
  if (dbf_size < needed) {
    const uint64_t whole = (dbf_size - std::min<uint64_t>(dbf_size, header_length)) / std::max<uint16_t>(record_length, 1);
    damaged("is cut short: it declares " + std::to_string(records) + " records but holds " + std::to_string(whole));
  }
  if (records != shapes) {
    throw EngineError("shapefile " + name + " cannot be read whole: it has " + std::to_string(shapes) +
                      " shapes but its .dbf attribute file has " + std::to_string(records) + " records");
  }
}

namespace {

bool valid_utf8(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Chinese text in GB 2312 / GBK comes in pairs of high bytes; Latin-1 letters stand alone among ASCII.
bool reads_as_gbk(const std::string& bytes) {
  bool any = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) continue;
    if (c < 0x81 || c > 0xFE || i + 1 >= bytes.size()) return false;
    const auto next = static_cast<unsigned char>(bytes[i + 1]);
    if (next < 0x80 || next == 0xFF) return false;
    any = true;
    ++i;
  }
  return any;
}

}  // namespace

std::string assumed_dbf_encoding(const fs::path& shp) {
  std::error_code ec;
  if (fs::exists(side_file(shp, ".cpg"), ec)) return {};
  std::ifstream in(side_file(shp, ".dbf"), std::ios::binary);
  unsigned char head[32] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return {};
  // A language driver id names the code page: the reader uses it.
  if (head[29] != 0) return {};
  const uint16_t header_length = u16_le(head + 8);
  in.seekg(header_length);
  std::string records((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (valid_utf8(records)) return {};
  return reads_as_gbk(records) ? "CP936" : "ISO-8859-1";
}

}  // namespace yelt::engine::vector
