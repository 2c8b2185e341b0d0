/*
 * Rewrites, in place, the DOS modification date and time of every entry of a finished zip file. It
 * finds the end-of-directory record in the file's tail and follows the zip64 locator when a field
 * there is saturated. It then reads the whole central directory into memory. For each entry it
 * patches the four time/date bytes of the local header on disk and of the directory record in
 * memory, then writes the directory back once. Anything that does not parse as a zip throws
 * through damaged().
 */
#include "zip_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "common/errno_text.h"
#include "common/unique_fd.h"
#include "engine_error.h"
#include "file_reads.h"

namespace yelt::engine::vector {

namespace {

// Record signatures, compared with the first four bytes of each record read little-endian.
constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kEndOfDirectory = 0x06054b50;
constexpr uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr uint32_t kZip64Locator = 0x07064b50;

// Reads width bytes at at as a little-endian unsigned number, with no bounds check of its own.
uint64_t little(const std::string& bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

void put16(std::string& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xff);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// The archive was written a moment ago: what does not read as one failed on its way to the disk.
[[noreturn]] void damaged() { throw EngineError("cannot write the KML output: " + errno_text(EIO)); }

}  // namespace

void stamp_zip_entries(const std::filesystem::path& zip, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  // A DOS date holds the years 1980 to 2107 in 7 bits, so the year is clamped into that range.
  const int year = std::clamp(local.tm_year + 1900, 1980, 2107);
  // Hours go in bits 11-15, minutes in 5-10 and halved seconds in 0-4. For example, 14:37:59 gives
  // 14<<11 | 37<<5 | 29 = 28672 + 1184 + 29 = 29885.
  const auto dos_time = static_cast<uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  // The year less 1980 goes in bits 9-15, the month 1-12 in bits 5-8 and the day in bits 0-4, so
  // the month is never 0.
  const auto dos_date = static_cast<uint16_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);

  const UniqueFd fd(::open(zip.c_str(), O_RDWR | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) throw EngineError("cannot write the KML output: " + errno_text(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  const auto read = [&](uint64_t offset, uint64_t length) {
    // The length is compared with size - offset, so the check cannot overflow as offset + length
    // could.
    if (offset > size || length > size - offset) damaged();
    std::string bytes(length, '\0');
    // A short read and a failed read (nullopt) both count as damage.
    if (read_at(fd.get(), bytes.data(), bytes.size(), offset).value_or(0) != length) damaged();
    return bytes;
  };
  const auto write = [&](uint64_t offset, const std::string& bytes) {
    if (::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size())) {
      throw EngineError("cannot write the KML output: " + errno_text(errno));
    }
  };

  // The end record closes the file, behind a comment of at most 65535 bytes.
  const uint64_t tail_length = std::min<uint64_t>(size, 22 + 65535);
  // For a file under 22 bytes the tail is the whole file and the scan below finds no record.
  const std::string tail = read(size - tail_length, tail_length);
  size_t end = std::string::npos;
  // Scans backwards from the last offset where a 22-byte record fits, so the record nearest the
  // end wins; at-- > 0 tests before it decrements.
  for (size_t at = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; at-- > 0;) {
    if (little(tail, at, 4) == kEndOfDirectory) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) damaged();
  // Offsets 10, 12 and 16 of the end record hold the total entries, the directory size and the
  // directory offset.
  uint64_t entries = little(tail, end + 10, 2);
  uint64_t directory_size = little(tail, end + 12, 4);
  uint64_t directory_offset = little(tail, end + 16, 4);
  // A field at its all-ones maximum means the real values sit in the zip64 end record.
  if (entries == 0xffff || directory_size == 0xffffffff || directory_offset == 0xffffffff) {
    const uint64_t end_offset = size - tail_length + end;
    if (end_offset < 20) damaged();
    // The zip64 locator is the 20 bytes just before the end record, and its offset 8 gives the
    // zip64 end record's position.
    const std::string locator = read(end_offset - 20, 20);
    if (little(locator, 0, 4) != kZip64Locator) damaged();
    const std::string end64 = read(little(locator, 8, 8), 56);
    if (little(end64, 0, 4) != kZip64EndOfDirectory) damaged();
    // Offsets 32, 40 and 48 of the zip64 end record hold the entries, the directory size and the
    // directory offset.
    entries = little(end64, 32, 8);
    directory_size = little(end64, 40, 8);
    directory_offset = little(end64, 48, 8);
  }

  std::string directory = read(directory_offset, directory_size);
  size_t at = 0;
  for (uint64_t n = 0; n < entries; ++n) {
    // 46 is the fixed part of a directory record, before its name, extra field and comment.
    if (at + 46 > directory.size() || little(directory, at, 4) != kCentralHeader) damaged();
    const size_t name_length = little(directory, at + 28, 2);
    const size_t extra_length = little(directory, at + 30, 2);
    const size_t comment_length = little(directory, at + 32, 2);
    if (at + 46 + name_length + extra_length + comment_length > directory.size()) damaged();
    uint64_t local_offset = little(directory, at + 42, 4);
    if (local_offset == 0xffffffff) {
      // In the zip64 extra field, after the sizes that did not fit either.
      size_t extra = at + 46 + name_length;
      const size_t extra_end = extra + extra_length;
      while (extra + 4 <= extra_end && little(directory, extra, 2) != 0x0001) extra += 4 + little(directory, extra + 2, 2);
      if (extra + 4 > extra_end) damaged();
      size_t field = extra + 4;
      // The zip64 block holds only the saturated fields, in this order: uncompressed size (record
      // offset 24), compressed size (offset 20), then the local header offset.
      if (little(directory, at + 24, 4) == 0xffffffff) field += 8;
      if (little(directory, at + 20, 4) == 0xffffffff) field += 8;
      if (field + 8 > extra_end) damaged();
      local_offset = little(directory, field, 8);
    }
    // A local header's fixed part is 30 bytes; its bytes 10-13 hold time and date, as bytes 12-15
    // do in the directory record.
    std::string local = read(local_offset, 30);
    if (little(local, 0, 4) != kLocalHeader) damaged();
    put16(local, 10, dos_time);
    put16(local, 12, dos_date);
    write(local_offset + 10, local.substr(10, 4));
    put16(directory, at + 12, dos_time);
    put16(directory, at + 14, dos_date);
    at += 46 + name_length + extra_length + comment_length;
  }
  // The patched directory goes back to disk in one write, after all the local headers.
  write(directory_offset, directory);
}

}  // namespace yelt::engine::vector
