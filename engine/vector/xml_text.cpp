/*
 * Makes arbitrary bytes fit XML 1.0. append_chars is the single pass behind append_xml_text, which
 * escapes, and xml_safe_text, which does not. It first repairs invalid UTF-8, then turns forbidden
 * control bytes and U+FFFE/U+FFFF into U+FFFD. xml_id decodes each UTF-8 character itself and
 * checks it against the name ranges in starts_name and continues_name.
 */
#include "xml_text.h"

#include <algorithm>

#include "common/utf8.h"

namespace yelt::engine::vector {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool append_chars(std::string& out, std::string_view text, bool escape) {
  bool replaced = false;
  std::string valid;
  // After repair every multibyte sequence is well formed, so later bytes at or above 0x80 pass
  // through; only 0xEF needs a look ahead.
  if (!is_valid_utf8(text)) {
    valid = to_valid_utf8(text);
    text = valid;
    replaced = true;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // Example: "a\x01b" appends a, the three replacement bytes, then b, and returns true.
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += kReplacement;
      replaced = true;
    } else if (byte == 0xEF && (text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF")) {
      out += kReplacement;  // U+FFFE, U+FFFF
      replaced = true;
      // Skips the two remaining bytes of the sequence just replaced.
      i += 2;
    } else if (!escape) {
      out += c;
    } else {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\r': out += "&#13;"; break;  // a parser makes a bare CR LF a line feed
        default: out += c;
      }
    }
  }
  return replaced;
}

// XML 1.0's name characters, colons aside.
bool starts_name(char32_t c) {
  return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool continues_name(char32_t c) {
  return starts_name(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

}  // namespace

// Returns whether anything was replaced; escaping does not count.
bool append_xml_text(std::string& out, std::string_view text) { return append_chars(out, text, true); }

std::string xml_safe_text(std::string_view text) {
  std::string out;
  append_chars(out, text, false);
  return out;
}

std::string xml_id(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : to_valid_utf8(text);
  std::string out;
  for (size_t i = 0; i < valid.size();) {
    // The length is clamped to at least 1 so the loop always advances.
    const size_t length = std::max<size_t>(1, utf8_sequence_length(valid, i));
    const auto byte = static_cast<unsigned char>(valid[i]);
    // The lead byte keeps its low bits through 0xFF >> (length + 1). For example, with length 2
    // the mask is 0x1F, so C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = length == 1 ? byte : byte & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    // Only the first character is tested as a start: "1a" becomes "_1a", and " x" becomes "__x",
    // because a space can neither start nor continue a name.
    if (out.empty() && !starts_name(c)) out += '_';
    if (continues_name(c)) {
      out.append(valid, i, length);
    } else {
      out += '_';
    }
    i += length;
  }
  // Empty input yields "_".
  return out.empty() ? "_" : out;
}

}  // namespace yelt::engine::vector
