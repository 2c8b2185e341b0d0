// The line-based text of OBJ and MTL files: logical lines read in modest
// blocks (a '\' at the end of a line joins the next, CRLF or LF), words, and
// numbers that fail with the line they are on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace yelt::engine::mesh {

class TextLines {
 public:
  // `read` fills up to `size` bytes and answers how many; 0 at the end.
  using ReadFn = std::function<size_t(char* out, size_t size)>;
  TextLines(ReadFn read, size_t block_size);
  // Text already in memory.
  explicit TextLines(std::string_view text);

  // The next logical line without its line break; valid until the next call.
  bool next(std::string_view& line);
  // Where the line last answered starts, counting from 1.
  size_t line_number() const { return line_number_; }
  // Bytes taken from the source so far.
  uint64_t bytes_read() const { return bytes_read_; }

 private:
  bool fill();

  ReadFn read_;
  size_t block_size_;
  std::string buffer_;
  size_t pos_ = 0;
  bool at_end_ = false;
  std::string joined_;
  size_t physical_lines_ = 0;
  size_t line_number_ = 0;
  uint64_t bytes_read_ = 0;
};

// The next word of `rest` (blanks skipped before it), taken off `rest`; empty
// when none is left.
std::string_view next_word(std::string_view& rest);
// `text` without blanks at either end.
std::string_view trim_blanks(std::string_view text);

// Thrown for text that cannot be read; `what` names the file and line.
[[noreturn]] void fail_at_line(const std::string& file, size_t line, const std::string& reason);

// A number as the word writes it; fails naming the file and line when the
// word is not one.
float parse_number(std::string_view word, const std::string& file, size_t line);
// The same in double precision (vertex positions keep their full detail).
double parse_double(std::string_view word, const std::string& file, size_t line);
// True when `word` starts like a number ("-0.5", "7", ".5", "+1").
bool looks_numeric(std::string_view word);

}  // namespace yelt::engine::mesh
