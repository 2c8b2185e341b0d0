#include "agent_api/methods/session_methods/path_filter.h"

#include <algorithm>
#include <array>
#include <optional>

#include "agent_api/methods/session_methods/agent_views.h"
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

std::string hide_known_paths(std::string_view text, const std::vector<std::string>& known) {
  return hide_in_text(text, usable_paths(known));
}

json hide_paths_in(json value, const std::vector<std::string>& known) {
  return hide_value(std::move(value), usable_paths(known));
}

}  // namespace yelt
