#include "xml_text.h"

#include "common/utf8.h"

namespace yelt::engine::vector {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool append_chars(std::string& out, std::string_view text, bool escape) {
  bool replaced = false;
  std::string valid;
  if (!is_valid_utf8(text)) {
    valid = to_valid_utf8(text);
    text = valid;
    replaced = true;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += kReplacement;
      replaced = true;
    } else if (byte == 0xEF && (text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF")) {
      out += kReplacement;  // U+FFFE, U+FFFF
      replaced = true;
      i += 2;
    } else if (!escape) {
      out += c;
    } else {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
      }
    }
  }
  return replaced;
}

}  // namespace

bool append_xml_text(std::string& out, std::string_view text) { return append_chars(out, text, true); }

std::string xml_safe_text(std::string_view text) {
  std::string out;
  append_chars(out, text, false);
  return out;
}

}  // namespace yelt::engine::vector
