/*
 * Opens the members of a shapefile beside its .shp inside the input's confined folder, checks that
 * the .shx index and .dbf attribute file agree before a reader takes them, and settles the .dbf
 * text encoding. Each public function opens its own ConfinedFolder and members, so they share no
 * state and need no order of calls. A member outside the folder or belonging to the program ends
 * the work with an EngineError, while a missing one is left for the reader to report. The encoding
 * is taken from a .cpg when there is one, otherwise guessed from the record bytes.
 */
#include "shapefile_members.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii_text.h"
#include "common/utf8.h"
#include "engine_error.h"
#include "input_folder.h"

namespace yelt::engine::vector {

namespace fs = std::filesystem;

namespace {

// Reads four bytes as a little-endian value; the caller must make sure four bytes are there.
uint32_t u32_le(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint16_t u16_le(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

const unsigned char* bytes_of(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::string member_refused_text(const std::string& shp_name, const std::string& member, ConfinedOpen status) {
  if (status == ConfinedOpen::kProgramFile) {
    return "shapefile " + shp_name + ": its " + member + " is one of this program's own files and is not read";
  }
  return "shapefile " + shp_name + ": its " + member + " lies outside the input's folder and is not read";
}

// Tries the lowercase extension, then the uppercase one, so "roads.shp" with ".dbf" looks for
// "roads.dbf", then "roads.DBF". It returns the first result that is not kMissing, or the
// uppercase miss when both are absent.
ConfinedFile open_shapefile_member(const ConfinedFolder& folder, const std::string& shp_name,
                                   const char* lower_extension) {
  std::string upper_extension = lower_extension;
  for (char& c : upper_extension) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  ConfinedFile found;
  for (const std::string& extension : {std::string(lower_extension), upper_extension}) {
    const std::string member = fs::path(shp_name).replace_extension(extension).string();
    found = folder.open(member);
    // A refused member stops the whole read rather than falling back to the other spelling.
    if (found.status == ConfinedOpen::kOutside || found.status == ConfinedOpen::kProgramFile) {
      throw EngineError(member_refused_text(shp_name, member, found.status));
    }
    if (found.status != ConfinedOpen::kMissing) return found;
  }
  return found;
}

void check_shapefile_members(const fs::path& shp) {
  const std::string name = shp.filename().string();
  const ConfinedFolder folder(input_folder_of(shp));
  const ConfinedFile shx = open_shapefile_member(folder, name, ".shx");
  if (shx.status != ConfinedOpen::kOpened) return;  // the reader names what is missing
  // The index holds a 100-byte header and eight bytes per shape.
  if (shx.size < 100 || (shx.size - 100) % 8 != 0) {
    throw EngineError("shapefile " + name + " cannot be read whole: its .shx index is damaged");
  }
  // For example, a 180-byte index holds (180 - 100) / 8 = 10 shapes.
  const uint64_t shapes = (shx.size - 100) / 8;

  const ConfinedFile dbf = open_shapefile_member(folder, name, ".dbf");
  if (dbf.status != ConfinedOpen::kOpened) return;
  const uint64_t dbf_size = dbf.size;
  const auto damaged = [&](const std::string& why) {
    throw EngineError("shapefile " + name + " cannot be read whole: its .dbf attribute file " + why);
  };
  const std::string dbf_name = fs::path(name).replace_extension(".dbf").string();
  const std::string head = read_confined(dbf, 32, dbf_name);
  if (head.size() < 32) damaged("is too short to hold a header");
  // The .dbf header keeps the record count at byte 4, the header length at byte 8 and the record
  // length at byte 10.
  const uint32_t records = u32_le(bytes_of(head) + 4);
  const uint16_t header_length = u16_le(bytes_of(head) + 8);
  const uint16_t record_length = u16_le(bytes_of(head) + 10);
  // Field descriptors of 32 bytes each follow the header up to a 0x0D; their lengths make up a record after
  // its deletion flag.
  const std::string header = read_confined(dbf, header_length, dbf_name);
  uint64_t fields_length = 0;
  bool terminated = false;
  // The first descriptor starts right after the 32-byte header. A terminator is seen even in a
  // trailing partial descriptor, but a partial descriptor is never summed.
  for (uint64_t at = 32; at + 1 <= header.size(); at += 32) {
    const unsigned char* descriptor = bytes_of(header) + at;
    if (descriptor[0] == 0x0D) {
      terminated = true;
      break;
    }
    if (at + 32 > header.size()) break;
    // Character fields may be longer than 255 bytes: the next byte then holds the high part.
    fields_length += descriptor[11] == 'C' ? descriptor[16] + 256u * descriptor[17] : descriptor[16];
  }
  // Fewer than 33 header bytes leaves no room for the terminator. The +1 is the deletion flag, so
  // fields of 10 and 20 bytes need a record_length of 31.
  if (header_length < 33 || !terminated || fields_length + 1 != record_length) damaged("has a damaged header");
  const uint64_t needed = header_length + static_cast<uint64_t>(records) * record_length;
  if (dbf_size < needed) {
    // Counts the whole records present. For example, 1000 bytes with a 97-byte header and 31-byte
    // records give 903 / 31 = 29.
    const uint64_t whole = (dbf_size - std::min<uint64_t>(dbf_size, header_length)) / std::max<uint16_t>(record_length, 1);
    damaged("is cut short: it declares " + std::to_string(records) + " records but holds " + std::to_string(whole));
  }
  if (records != shapes) {
    throw EngineError("shapefile " + name + " cannot be read whole: it has " + std::to_string(shapes) +
                      " shapes but its .dbf attribute file has " + std::to_string(records) + " records");
  }
}

namespace {

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Chinese text in GB 2312 / GBK comes in pairs of high bytes. Latin-1 letters stand alone among ASCII, yet two
// accented letters side by side pair up too (Portuguese "ção", ç+ã): such a pair sits inside a word, between ASCII
// letters, where Chinese characters seldom do; they come in runs, alone in a value, or beside digits and spaces.
bool reads_as_gbk(std::string_view bytes) {
  size_t inside_words = 0;
  size_t elsewhere = 0;
  // Any byte outside the GBK lead range, a lead byte with no trail, or a trail below 0x80 or equal
  // to 0xFF rules GBK out at once.
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) continue;
    if (c < 0x81 || c > 0xFE || i + 1 >= bytes.size()) return false;
    const auto next = static_cast<unsigned char>(bytes[i + 1]);
    if (next < 0x80 || next == 0xFF) return false;
    const bool after_letter = i > 0 && is_ascii_letter(static_cast<unsigned char>(bytes[i - 1]));
    const bool before_letter = i + 2 < bytes.size() && is_ascii_letter(static_cast<unsigned char>(bytes[i + 2]));
    // Latin-1 "ação" holds the pair E7 E3 between 'a' and 'o', so it counts inside a word and the
    // text reads as Latin-1.
    ++(after_letter && before_letter ? inside_words : elsewhere);
    ++i;
  }
  // A tie, including text with no high bytes, is not GBK.
  return elsewhere > inside_words;
}

}  // namespace

std::string assumed_dbf_encoding(const fs::path& shp) {
  const std::string name = shp.filename().string();
  const ConfinedFolder folder(input_folder_of(shp));
  // A .cpg that is present, even if it cannot be opened, leaves the choice to it.
  if (open_shapefile_member(folder, name, ".cpg").status != ConfinedOpen::kMissing) return {};
  const ConfinedFile dbf = open_shapefile_member(folder, name, ".dbf");
  if (dbf.status != ConfinedOpen::kOpened) return {};
  const std::string bytes = read_confined(dbf, dbf.size, fs::path(name).replace_extension(".dbf").string());
  if (bytes.size() < 32) return {};
  // A language driver id names the code page: the reader uses it.
  if (bytes[29] != 0) return {};
  const size_t header_length = u16_le(bytes_of(bytes) + 8);
  // The records start at header_length, clamped to the bytes read so a short file gives an empty
  // view.
  const std::string_view records = std::string_view(bytes).substr(std::min(header_length, bytes.size()));
  if (is_valid_utf8(records)) return {};
  return reads_as_gbk(records) ? "CP936" : "ISO-8859-1";
}

std::string declared_code_page(const fs::path& shp) {
  const std::string name = shp.filename().string();
  const ConfinedFolder folder(input_folder_of(shp));
  const ConfinedFile cpg = open_shapefile_member(folder, name, ".cpg");
  if (cpg.status != ConfinedOpen::kOpened) return {};
  // Reads at most 256 bytes and trims surrounding whitespace, so " UTF-8\r\n" gives "UTF-8".
  const std::string text = read_confined(cpg, 256, fs::path(name).replace_extension(".cpg").string());
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
}

std::string reader_code_page(const std::string& declared) {
  // "ANSI 1250", "ANSI1252", "ansi_1251"
  const std::string lower = ascii_lower(declared);
  // rfind at position 0 only matches a leading "ansi".
  if (lower.rfind("ansi", 0) != 0) return {};
  // Skips separators after "ansi", so "ansi_1251" gives "1251" and then "CP1251". A bare "ansi"
  // gives empty.
  const size_t digits = lower.find_first_not_of(" _-", 4);
  if (digits == std::string::npos) return {};
  const std::string number = lower.substr(digits);
  // Only up to five digits, all of them decimal, are accepted.
  if (number.size() > 5 || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  return "CP" + number;
}

}  // namespace yelt::engine::vector
