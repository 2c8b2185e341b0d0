/*
 * Builds output names from user text, input paths and format names. filter_file_name_chars works
 * on Unicode code points through ICU, and clean_file_stem trims the result. format_extension
 * separates single-file formats from folder outputs. default_output_name and batch_export_names
 * combine these, and the batch version numbers repeats so that no two names in a batch are equal
 * after Unicode lower-casing.
 */
#include "jobs/exports/output_naming.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "common/ascii_text.h"
#include "jobs/path_ops.h"
#include "common/white_space.h"

namespace yelt {
namespace {

bool keeps(UChar32 c) {
  if (c == ' ' || c == '-' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_trimmed(char c) { return c == ' ' || c == '-' || c == '_'; }

}  // namespace

std::string filter_file_name_chars(const std::string& text) {
  const icu::UnicodeString in = icu::UnicodeString::fromUTF8(text);
  icu::UnicodeString out;
  // moveIndex32 steps by code point, so a character outside the Basic Multilingual Plane becomes
  // one "-", not two. fromUTF8 turns invalid bytes into U+FFFD, which is not kept.
  for (int32_t i = 0; i < in.length(); i = in.moveIndex32(i, 1)) {
    const UChar32 c = in.char32At(i);
    out.append(keeps(c) ? c : UChar32('-'));
  }
  std::string result;
  out.toUTF8String(result);
  return result;
}

std::optional<std::string> clean_file_stem(const std::string& text) {
  const std::string filtered = filter_file_name_chars(text);
  // Trimming is byte-wise but matches only ASCII bytes, which never occur inside a multi-byte
  // UTF-8 sequence. Example: " _Road map- " gives "Road map".
  size_t begin = 0, end = filtered.size();
  while (begin < end && is_trimmed(filtered[begin])) ++begin;
  while (end > begin && is_trimmed(filtered[end - 1])) --end;
  // Example: "***" filters to "---", is trimmed to nothing, and gives none.
  if (begin == end) return std::nullopt;
  return filtered.substr(begin, end - begin);
}

std::optional<std::string> format_extension(const std::string& format) {
  // Keys are lower-case and the lookup lower-cases, so "GLB" also matches; "udb" maps to "udbx".
  // Unlisted formats such as "cesium-terrain" give none and are named as folders.
  static const std::map<std::string, std::string> kExtensions = {
      {"glb", "glb"}, {"gltf", "gltf"}, {"shp", "shp"},   {"geojson", "geojson"}, {"kml", "kml"},
      {"kmz", "kmz"}, {"udb", "udbx"},  {"udbx", "udbx"}, {"docx", "docx"},
  };
  const auto it = kExtensions.find(ascii_lower(format));
  if (it == kExtensions.end()) return std::nullopt;
  return it->second;
}

std::string directory_output_suffix(const std::string& format) {
  if (ascii_lower(format) == "cesium-terrain") return "terrain";
  // Example: "!!" cleans to nothing, so the suffix is "converted".
  return clean_file_stem(format).value_or("converted");
}

std::optional<std::string> input_file_stem(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // i runs up to size() so the last component is flushed. Empty components from doubled separators
  // are skipped.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  while (!parts.empty() && parts.back() == ".") parts.pop_back();
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  const std::string& name = parts.back();
  // A lone drive such as "D:" is a prefix, not a name.
  if (parts.size() == 1 && name.size() == 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    return std::nullopt;
  }
  // Only the last extension goes: "a.tar.gz" gives "a.tar". A leading dot keeps ".hidden" whole.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string default_output_name(const std::string& name, const std::optional<std::string>& fallback,
                                const std::string& format) {
  // Example: name "", fallback "/d/Survey 1.dwg" and format "glb" give "Survey 1.glb".
  std::optional<std::string> base = clean_file_stem(name);
  if (!base && fallback) {
    if (auto stem = input_file_stem(*fallback)) base = clean_file_stem(*stem);
  }
  return base.value_or("converted") + "." + format_extension(format).value_or("");
}

std::pair<std::optional<std::string>, std::optional<std::string>> split_default_output(
    const std::optional<std::string>& path) {
  if (!path) return {};
  std::string p = trim_white_space(*path);
  if (p.empty()) return {};
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return {};
  const size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  std::optional<std::string> folder;
  if (slash != std::string::npos) folder = slash == 0 ? "/" : p.substr(0, slash);
  std::optional<std::string> file_name;
  // A last part of "." or ".." yields a folder but no file name.
  if (!name.empty() && name != ".." && name != ".") file_name = name;
  return {folder, file_name};
}

std::string unicode_lower(const std::string& text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::vector<std::string> batch_export_names(const std::string& folder, const std::vector<JobRecord>& jobs) {
  std::map<std::string, int> first_choice_count;
  std::set<std::string> taken;  // lower-cased names handed out so far
  std::vector<std::string> targets;
  targets.reserve(jobs.size());
  for (const auto& job : jobs) {
    std::string stem = "converted";
    if (auto raw = input_file_stem(job.input)) stem = clean_file_stem(*raw).value_or("converted");
    const std::optional<std::string> ext = format_extension(job.dst_format);
    const std::string first = ext ? stem + "." + *ext : stem + "-" + directory_output_suffix(job.dst_format);
    // Repeats are counted on lower-cased first choices: a second "a.glb" gets k=2 and becomes
    // "a-2.glb", and a folder output becomes "stem-terrain-2".
    int k = ++first_choice_count[unicode_lower(first)];
    const auto numbered = [&](int n) {
      const std::string suffix = "-" + std::to_string(n);
      return ext ? stem + suffix + "." + *ext : first + suffix;
    };
    std::string name = k == 1 ? first : numbered(k);
    // A numbered name may equal another job's own name: count on until it is free.
    while (taken.count(unicode_lower(name))) name = numbered(k = std::max(k, 1) + 1);
    taken.insert(unicode_lower(name));
    targets.push_back(path_text(std::filesystem::path(folder) / name));
  }
  return targets;
}

}  // namespace yelt
