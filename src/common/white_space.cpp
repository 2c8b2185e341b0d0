#include "common/white_space.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace yelt {
namespace {

// Length in bytes of the white space that starts at `i`; 0 when none does.
int32_t white_space_at(std::string_view text, int32_t i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t next = i;
  UChar32 c = 0;
  U8_NEXT(bytes, next, length, c);
  return c >= 0 && u_isUWhiteSpace(c) ? next - i : 0;
}

}  // namespace

bool is_blank_text(std::string_view text) {
  for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
    const int32_t n = white_space_at(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string trim_white_space(std::string_view text) {
  int32_t begin = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (begin < length) {
    const int32_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  // The end of the last character that is not white space.
  int32_t end = begin;
  for (int32_t i = begin; i < length;) {
    const int32_t n = white_space_at(text, i);
    if (n > 0) {
      i += n;
      continue;
    }
    int32_t next = i;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), next, length, c);
    i = next;
    end = next;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

}  // namespace yelt
