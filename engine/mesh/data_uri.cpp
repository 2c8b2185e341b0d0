/*
 * Encodes bytes as base64 data URIs and decodes data URIs back into a media type and bytes.
 * Decoding checks for the data: scheme in any letter case and splits the header from the payload
 * at the first comma. The payload then goes through base64_decode when the header ends in ;base64,
 * and through percent decoding otherwise.
 */
#include "mesh/data_uri.h"

#include <cstdint>

#include "common/ascii_text.h"
#include "common/percent_decoding.h"

namespace yelt::engine::mesh {

namespace {

constexpr std::string_view kScheme = "data:";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // Both alphabets are accepted at once, so a payload may mix them.
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Standard or URL-safe alphabet, padding optional; none on any other character.
std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Once padding is stripped, a lone leftover character carries only six bits, too few for a byte,
  // so such lengths cannot be valid.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    // High bits are shifted out of the 32-bit word, but held is under 8 after each emitted byte,
    // so at most 13 live bits matter; any bits left after the last byte are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string base64_encode(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  if (i < bytes.size()) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // Example: "Ma" gives n = 0x4D6100, read as 19, 22 and 4, which is "TWE="; a single "M" gives
    // "TQ==".
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}


std::string octet_stream_data_uri(const std::string& bytes) {
  return "data:application/octet-stream;base64," + base64_encode(bytes);
}

bool is_data_uri(std::string_view uri) { return ascii_lower(uri.substr(0, kScheme.size())) == kScheme; }

std::optional<DataUri> decode_data_uri(std::string_view uri) {
  if (!is_data_uri(uri)) return std::nullopt;
  const std::string_view rest = uri.substr(kScheme.size());
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, comma);
  const std::string_view payload = rest.substr(comma + 1);
  DataUri out;
  constexpr std::string_view kBase64 = ";base64";
  const bool base64 = header.size() >= kBase64.size() && ascii_lower(header.substr(header.size() - kBase64.size())) == kBase64;
  if (base64) header.remove_suffix(kBase64.size());
  // Parameters after the media type are cut off: "data:text/plain;charset=utf-8,hi" yields media
  // type "text/plain" and bytes "hi".
  out.media_type = std::string(header.substr(0, header.find(';')));
  if (base64) {
    auto bytes = base64_decode(payload);
    if (!bytes) return std::nullopt;
    out.bytes = std::move(*bytes);
  } else {
    out.bytes = percent_decode(payload);
  }
  return out;
}

}  // namespace yelt::engine::mesh
