#include "agent_api/methods/session_methods/path_filter.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "common/utf8.h"

namespace yelt {
namespace {

std::optional<unsigned char> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return std::nullopt;
}

// The byte at `at` and how many characters spell it: "%XX" or the byte itself.
std::pair<unsigned char, size_t> byte_at(std::string_view text, size_t at) {
  if (text[at] == '%' && at + 2 < text.size()) {
    const auto high = hex_value(text[at + 1]);
    const auto low = hex_value(text[at + 2]);
    if (high && low) return {static_cast<unsigned char>(*high << 4 | *low), 3};
  }
  return {static_cast<unsigned char>(text[at]), 1};
}

// The length of the run of separators ("/", "\", "%2F", "%5C") at `at`; 0 when none.
size_t separators_at(std::string_view text, size_t at) {
  size_t i = at;
  while (i < text.size()) {
    const auto [byte, width] = byte_at(text, i);
    if (byte != '/' && byte != '\\') break;
    i += width;
  }
  return i - at;
}

// Characters that end a file name in a message: spaces, quotes, brackets,
// list and URL punctuation, and their full-width kin.
size_t stopper_at(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7f || std::string_view(" \"'`<>|#?()[]{},;").find(static_cast<char>(c)) != std::string_view::npos) {
    return 1;
  }
  static constexpr std::array<std::string_view, 14> kWide = {
      "\u00a0", "\u3000", "\u300c", "\u300d", "\u300e", "\u300f", "\uff08",
      "\uff09", "\uff1a", "\uff0c", "\u3002", "\u3001", "\u300b", "\u3011"};
  for (const std::string_view w : kWide) {
    if (text.substr(at, w.size()) == w) return w.size();
  }
  return 0;
}

bool ends_name(std::string_view text, size_t at) {
  return at == text.size() || separators_at(text, at) > 0 || stopper_at(text, at) > 0;
}

// Where the known path `path` ends when it is spelled at `at`, or none.
std::optional<size_t> match_at(std::string_view text, size_t at, std::string_view path) {
  size_t i = at;
  size_t p = 0;
  while (p < path.size()) {
    if (i >= text.size()) return std::nullopt;
    if (path[p] == '/') {
      const size_t run = separators_at(text, i);
      if (run == 0) return std::nullopt;
      i += run;
      while (p < path.size() && path[p] == '/') ++p;
      continue;
    }
    const auto [byte, width] = byte_at(text, i);
    if (byte != static_cast<unsigned char>(path[p])) return std::nullopt;
    i += width;
    ++p;
  }
  if (!ends_name(text, i)) return std::nullopt;
  return i;
}

// One name at `at`: up to a separator or a stopper.
size_t name_end(std::string_view text, size_t at) {
  size_t i = at;
  while (i < text.size() && separators_at(text, i) == 0 && stopper_at(text, i) == 0) ++i;
  return i;
}

std::string last_component(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string hide_in_text(std::string_view text, const std::vector<std::string>& known) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::optional<size_t> end;
    std::string_view matched;
    if (separators_at(text, i) > 0) {
      for (const std::string& path : known) {
        if ((end = match_at(text, i, path))) {
          matched = path;
          break;
        }
      }
    }
    if (!end) {
      out += text[i++];
      continue;
    }
    // The rest of the path beneath it goes too; its last name stays.
    std::string name = last_component(matched);
    size_t j = *end;
    for (;;) {
      const size_t run = separators_at(text, j);
      if (run == 0) break;
      const size_t stop = name_end(text, j + run);
      if (stop == j + run) break;
      name = std::string(text.substr(j + run, stop - j - run));
      j = stop;
    }
    out += to_valid_utf8(name);
    i = j;
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A character beyond ASCII that a message sets around a name (a full-width
// bracket, colon or comma, a no-break space) at `at`.
size_t wide_stopper_at(std::string_view text, size_t at) {
  return static_cast<unsigned char>(text[at]) >= 0x80 ? stopper_at(text, at) : 0;
}

// Whether what stands right before `at` may stand before a path a message
// quotes: the text's start, a space, a quote, a bracket, punctuation.
bool opens_path(std::string_view text, size_t at) {
  if (at == 0) return true;
  const char c = text[at - 1];
  if (is_space(c) || std::string_view("\"'`([{<=,:;|#").find(c) != std::string_view::npos) return true;
  for (size_t back = 2; back <= 3 && back <= at; ++back) {
    if (wide_stopper_at(text, at - back) == back) return true;
  }
  return false;
}

bool closes_path(std::string_view text, size_t at) {
  return std::string_view("\"'`)]}>|\t\n\r").find(text[at]) != std::string_view::npos ||
         wide_stopper_at(text, at) > 0;
}

// Whether the word at `at` goes on with a folder step ("Docs/a.obj"), so the
// space or ", " before it lies inside a folder's name.
bool continues_with_folder_step(std::string_view text, size_t at) {
  if (at >= text.size() || separators_at(text, at) > 0) return false;
  for (size_t i = at; i < text.size() && !is_space(text[i]) && !closes_path(text, i); ++i) {
    if (separators_at(text, i) > 0) return true;
  }
  return false;
}

// Where the absolute path that starts at `start` ends. A space, or ",", ";"
// or ":" with a space or the text's end after it, ends it unless the next
// word goes on with a folder step ("/home/u/My Docs/a.obj", "/home/u/a, b/m.obj").
size_t path_end(std::string_view text, size_t start) {
  size_t i = start;
  while (i < text.size()) {
    if (const size_t run = separators_at(text, i)) {
      i += run;
      continue;
    }
    const char c = text[i];
    if (closes_path(text, i)) break;
    const bool punctuation = (c == ',' || c == ';' || c == ':') && (i + 1 == text.size() || is_space(text[i + 1]));
    if (c == ' ' || punctuation) {
      const size_t word = i + (punctuation ? 2 : 1);
      if (!continues_with_folder_step(text, word)) break;
      i = word;
      continue;
    }
    ++i;
  }
  return i;
}

// A URL's scheme ending right before `at` (where its ":" stands), lower-cased.
std::string scheme_before(std::string_view text, size_t at) {
  size_t begin = at;
  while (begin > 0 && std::isalnum(static_cast<unsigned char>(text[begin - 1]))) --begin;
  std::string scheme(text.substr(begin, at - begin));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// Whether a run of separators at `at` begins a path: after an opener, and
// not the "//" of a URL's host, except in a file URL, whose host and path go
// together.
bool starts_absolute_path(std::string_view text, size_t at) {
  if (separators_at(text, at) == 0 || !opens_path(text, at)) return false;
  const size_t second = at + byte_at(text, at).second;
  const bool doubled = second < text.size() && separators_at(text, second) > 0;
  if (doubled && at > 0 && text[at - 1] == ':') return scheme_before(text, at - 1) == "file";
  return true;
}

// Whether the absolute path at `at` is one of this machine: a file URL's,
// a Windows share's ("\\server\share"), or one whose first folder stands in
// this machine's root folder ("/home/...", "/tmp/..."). "Roads /Rail 2026",
// "field value /2" and "the tile /0/1/2.glb" name nothing here.
bool names_this_machine(std::string_view text, size_t at) {
  if (at > 0 && text[at - 1] == ':' && scheme_before(text, at - 1) == "file") return true;
  const auto [first, width] = byte_at(text, at);
  if (first == '\\' && at + width < text.size() && byte_at(text, at + width).first == '\\') return true;
  std::string name;
  for (size_t i = at + separators_at(text, at); i < text.size() && separators_at(text, i) == 0 && stopper_at(text, i) == 0;) {
    const auto [byte, step] = byte_at(text, i);
    if (byte == '\0') return false;
    name += static_cast<char>(byte);
    i += step;
  }
  if (name.empty()) return true;  // the root alone
  struct stat st {};
  return ::lstat(("/" + name).c_str(), &st) == 0;
}

// Whether a path written on Windows ("D:\work\wood.jpg", "C:/Users/...")
// starts at `at`: a drive letter after an opener, then ":" and a separator.
bool starts_drive_path(std::string_view text, size_t at) {
  return at + 2 < text.size() && std::isalpha(static_cast<unsigned char>(text[at])) && text[at + 1] == ':' &&
         separators_at(text, at + 2) > 0 && opens_path(text, at);
}

// The last name of a path written with separators in any spelling; none
// when it ends in the root or a parent-folder step.
std::optional<std::string> last_name_of(std::string_view path) {
  std::string_view last;
  size_t i = 0;
  while (i < path.size()) {
    if (const size_t run = separators_at(path, i)) {
      i += run;
      continue;
    }
    size_t end = i;
    while (end < path.size() && separators_at(path, end) == 0) ++end;
    const std::string_view part = path.substr(i, end - i);
    if (part != ".") last = part;
    i = end;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return to_valid_utf8(last);
}

// Absolute, not the root, without a trailing separator; longest first, so
// that a folder inside another is found as itself.
std::vector<std::string> usable_paths(const std::vector<std::string>& known) {
  std::vector<std::string> out;
  for (std::string path : known) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.size() < 2 || path.front() != '/') continue;
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string hide_text(std::string_view text, const std::vector<std::string>& known) {
  return hide_absolute_paths(hide_in_text(text, known));
}

json hide_value(json value, const std::vector<std::string>& known) {
  if (value.is_string()) return hide_text(value.get_ref<const std::string&>(), known);
  if (value.is_array()) {
    for (auto& member : value) member = hide_value(std::move(member), known);
    return value;
  }
  if (value.is_object()) {
    json out = json::object();
    for (auto& [key, member] : value.items()) {
      std::string shown = hide_text(key, known);
      if (!out.contains(shown)) out[std::move(shown)] = hide_value(std::move(member), known);
    }
    return out;
  }
  return value;
}

}  // namespace

std::string hide_absolute_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const bool drive = starts_drive_path(text, i);
    if (!drive && !(starts_absolute_path(text, i) && names_this_machine(text, i))) {
      // A URL's host stays with its separators.
      const size_t run = separators_at(text, i);
      const size_t width = run > 0 ? run : 1;
      out += text.substr(i, width);
      i += width;
      continue;
    }
    const size_t end = path_end(text, drive ? i + 2 : i);
    const std::string_view path = text.substr(i, end - i);
    const auto name = last_name_of(path);
    // The root alone stays as written.
    out += name ? *name : std::string(separators_at(path, 0) == path.size() ? path : std::string_view());
    i = end;
  }
  return out;
}

std::string hide_known_paths(std::string_view text, const std::vector<std::string>& known) {
  return hide_in_text(text, usable_paths(known));
}

json hide_paths_in(json value, const std::vector<std::string>& known) {
  return hide_value(std::move(value), usable_paths(known));
}

}  // namespace yelt
