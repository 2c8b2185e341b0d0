/*
 * Line reading, word splitting and number parsing for OBJ and MTL text. TextLines pulls blocks
 * from a read callback into a buffer and hands out one logical line at a time as a view. It joins
 * lines that end in a backslash, drops a leading UTF-8 byte order mark and removes trailing
 * carriage returns. A returned view stays valid only until the next call to next. The free helpers
 * split on blanks, trim, and parse numbers, throwing with the file and line on malformed text.
 */
#include "mesh/obj_text.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace yelt::engine::mesh {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

TextLines::TextLines(ReadFn read, size_t block_size) : read_(std::move(read)), block_size_(block_size) {}

// The whole text is the buffer and at_end_ is set, so fill never calls the absent read function.
TextLines::TextLines(std::string_view text) : block_size_(0), buffer_(text), at_end_(true), bytes_read_(text.size()) {}

bool TextLines::fill() {
  if (at_end_) return false;
  // Consumed bytes are dropped first, so the buffer holds only the unfinished line plus the new
  // block.
  buffer_.erase(0, pos_);
  pos_ = 0;
  const size_t old = buffer_.size();
  buffer_.resize(old + block_size_);
  const size_t got = read_(buffer_.data() + old, block_size_);
  buffer_.resize(old + got);
  bytes_read_ += got;
  if (got == 0) at_end_ = true;
  return got > 0;
}

bool TextLines::next(std::string_view& line) {
  joined_.clear();
  bool joining = false;
  for (;;) {
    size_t end = buffer_.find('\n', pos_);
    while (end == std::string::npos && fill()) end = buffer_.find('\n', pos_);
    if (end == std::string::npos && pos_ == buffer_.size()) {
      // The file ended; a continued last line still counts.
      if (!joining) return false;
      line = joined_;
      return true;
    }
    const size_t stop = end == std::string::npos ? buffer_.size() : end;
    std::string_view physical(buffer_.data() + pos_, stop - pos_);
    pos_ = end == std::string::npos ? buffer_.size() : end + 1;
    // A joined line is reported with the number of its first physical line.
    if (!joining) line_number_ = physical_lines_ + 1;
    ++physical_lines_;
    if (physical_lines_ == 1 && physical.substr(0, 3) == "\xEF\xBB\xBF") physical.remove_prefix(3);
    if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
    if (!physical.empty() && physical.back() == '\\') {
      physical.remove_suffix(1);
      joined_.append(physical);
      // The backslash becomes a space: "v 1 \" followed by "2 3" yields "v 1  2 3".
      joined_.push_back(' ');
      joining = true;
      continue;
    }
    if (!joining) {
      line = physical;
      return true;
    }
    joined_.append(physical);
    line = joined_;
    return true;
  }
}

std::string_view next_word(std::string_view& rest) {
  size_t start = 0;
  while (start < rest.size() && is_blank(rest[start])) ++start;
  size_t end = start;
  while (end < rest.size() && !is_blank(rest[end])) ++end;
  const std::string_view word = rest.substr(start, end - start);
  // `rest` moves past the word; only blanks left gives an empty word and an empty rest.
  rest.remove_prefix(end);
  return word;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

void fail_at_line(const std::string& file, size_t line, const std::string& reason) {
  throw std::runtime_error(file + " line " + std::to_string(line) + ": " + reason);
}

bool looks_numeric(std::string_view word) {
  if (!word.empty() && (word[0] == '-' || word[0] == '+')) word.remove_prefix(1);
  if (!word.empty() && word[0] == '.') word.remove_prefix(1);
  // "-.5" and "+3" look numeric; "-x" and "." do not.
  return !word.empty() && word[0] >= '0' && word[0] <= '9';
}

namespace {

template <typename T>
T parse_as(std::string_view word, const std::string& file, size_t line) {
  std::string_view digits = word;
  // from_chars rejects a leading '+', so it is stripped first.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  T value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Too large or too small for the type: the nearest one, as other readers give it.
  const bool out_of_range = ec == std::errc::result_out_of_range;
  if (digits.empty() || (ec != std::errc() && !out_of_range) || end != digits.data() + digits.size()) {
    fail_at_line(file, line, "\"" + std::string(word.substr(0, 40)) + "\" is not a number");
  }
  if (out_of_range) {
    const std::string text(digits);
    if constexpr (std::is_same_v<T, float>) {
      // from_chars leaves the value untouched when out of range, so strtof and strtod give the
      // saturated result: "1e400" becomes infinity.
      value = std::strtof(text.c_str(), nullptr);
    } else {
      value = std::strtod(text.c_str(), nullptr);
    }
  }
  return value;
}

}  // namespace

float parse_number(std::string_view word, const std::string& file, size_t line) {
  return parse_as<float>(word, file, line);
}

double parse_double(std::string_view word, const std::string& file, size_t line) {
  return parse_as<double>(word, file, line);
}

}  // namespace yelt::engine::mesh
