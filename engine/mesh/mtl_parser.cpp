#include "mesh/mtl_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii_text.h"
#include "mesh/obj_text.h"

namespace yelt::engine::mesh {

namespace {

struct MapKeyword {
  const char* keyword;
  aiTextureType type;
  bool colour;  // an image of colours (sRGB), not of other values
};

// Where each map statement puts its texture; the keywords compared in lower case.
constexpr MapKeyword kMaps[] = {
    {"map_kd", aiTextureType_DIFFUSE, true},      {"map_ka", aiTextureType_AMBIENT, true},
    {"map_ks", aiTextureType_SPECULAR, true},     {"map_ke", aiTextureType_EMISSIVE, true},
    {"map_emissive", aiTextureType_EMISSIVE, true}, {"map_bump", aiTextureType_HEIGHT, false},
    {"bump", aiTextureType_HEIGHT, false},        {"map_kn", aiTextureType_NORMALS, false},
    {"norm", aiTextureType_NORMALS, false},       {"map_d", aiTextureType_OPACITY, false},
    {"map_ns", aiTextureType_SHININESS, false},   {"disp", aiTextureType_DISPLACEMENT, false},
    {"refl", aiTextureType_REFLECTION, true},
};

// The options a map statement may give before its file name, with how many
// values each takes (numbers take as many as follow, up to the most) and the
// values that change nothing. -s, -o and -clamp are applied; any other that
// would change the look is kept with the map, to be named as left out.
struct MapOption {
  const char* option;
  int most;
  bool numbers;
  const char* plain;  // the values as written when they change nothing; null: none do
};
constexpr MapOption kOptions[] = {
    {"-blendu", 1, false, "on"}, {"-blendv", 1, false, "on"}, {"-bm", 1, true, "1"},        {"-boost", 1, true, nullptr},
    {"-cc", 1, false, "off"},    {"-clamp", 1, false, "off"}, {"-imfchan", 1, false, nullptr}, {"-mm", 2, true, "0 1"},
    {"-o", 3, true, "0 0 0"},    {"-s", 3, true, "1 1 1"},    {"-t", 3, true, "0 0 0"},     {"-texres", 1, true, nullptr},
    {"-type", 1, false, nullptr}, {"-colorspace", 1, false, nullptr},
};

// The word as a number when it is one whole: "2nd" begins a file's name.
std::optional<float> whole_number(std::string_view word) {
  if (!word.empty() && word[0] == '+') word.remove_prefix(1);
  float value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Numbers as the option's defaults fill them out: "-s 2" is "-s 2 1 1".
bool plain_numbers(const std::vector<float>& given, std::string_view plain) {
  for (size_t i = 0; i < given.size(); ++i) {
    const std::string_view word = next_word(plain);
    if (word.empty() || whole_number(word) != given[i]) return false;
  }
  return true;
}

// The colour statements and the colour each sets.
constexpr std::pair<const char*, aiColor3D ObjMaterial::*> kColors[] = {
    {"ka", &ObjMaterial::ambient},  {"kd", &ObjMaterial::diffuse},     {"ks", &ObjMaterial::specular},
    {"ke", &ObjMaterial::emissive}, {"tf", &ObjMaterial::transparent},
};

class MtlParser {
 public:
  MtlParser(const std::string& file, ObjModel& model) : file_(file), model_(model) {}

  void statement(std::string_view line, size_t number) {
    line_ = number;
    std::string_view rest = line;
    const std::string keyword = ascii_lower(next_word(rest));
    if (keyword.empty() || keyword[0] == '#') return;
    if (keyword == "newmtl") {
      const std::string name(trim_blanks(rest));
      if (!name.empty()) current_ = model_.material(name);
      return;
    }
    if (current_ == kNone) return;  // nothing to describe yet
    ObjMaterial& m = model_.materials[current_];
    for (const auto& [name, member] : kColors) {
      if (keyword == name) m.*member = color(rest);
    }
    if (keyword == "ns") {
      m.shininess = number_of(rest);
    } else if (keyword == "ni") {
      m.ior = number_of(rest);
    } else if (keyword == "d") {
      std::string_view value = rest;
      if (next_word(value) == "-halo") rest = value;
      m.alpha = number_of(rest);
    } else if (keyword == "tr") {
      m.alpha = 1.0f - number_of(rest);
    } else if (keyword == "illum") {
      m.illumination = static_cast<int>(number_of(rest));
    } else if (keyword == "pr") {
      m.roughness = number_of(rest);
    } else if (keyword == "pm") {
      m.metallic = number_of(rest);
    } else {
      for (const MapKeyword& map : kMaps) {
        if (keyword == map.keyword) texture(m, map, rest);
      }
    }
  }

 private:
  float number_of(std::string_view& rest) {
    const std::string_view word = next_word(rest);
    if (word.empty()) fail_at_line(file_, line_, "a number is missing");
    return parse_number(word, file_, line_);
  }

  // One value is a grey; three are red, green and blue.
  aiColor3D color(std::string_view rest) {
    const float r = number_of(rest);
    std::string_view more = rest;
    if (next_word(more).empty()) return aiColor3D(r, r, r);
    const float g = number_of(rest);
    const float b = number_of(rest);
    return aiColor3D(r, g, b);
  }

  void texture(ObjMaterial& m, const MapKeyword& map, std::string_view rest) {
    ObjMaterial::Map read;
    read.type = map.type;
    std::vector<std::string> left_out;
    for (;;) {
      std::string_view after = rest;
      const std::string_view word = next_word(after);
      // An option is never the last word: that is the file's name.
      if (word.size() < 2 || word[0] != '-' || looks_numeric(word) || trim_blanks(after).empty()) break;
      const std::string option = ascii_lower(word);
      const MapOption* known = nullptr;
      for (const MapOption& o : kOptions) {
        if (option == o.option) known = &o;
      }
      rest = after;
      // An option the format does not define takes the numbers after it, or one word.
      const int most = known ? known->most : 3;
      std::vector<std::string_view> values;
      while (static_cast<int>(values.size()) < most) {
        std::string_view value_rest = rest;
        const std::string_view value = next_word(value_rest);
        if (value.empty() || trim_blanks(value_rest).empty()) break;
        const bool number = whole_number(value).has_value();
        if (known ? known->numbers && !number : (!number && (!values.empty() || value[0] == '-'))) break;
        values.push_back(value);
        rest = value_rest;
        if (!known && !number) break;
      }
      std::vector<float> numbers;
      for (const std::string_view value : values) {
        if (const auto number = whole_number(value); number && (!known || known->numbers)) numbers.push_back(*number);
      }
      const auto at = [&numbers](size_t i, float fallback) { return i < numbers.size() ? numbers[i] : fallback; };
      if (option == "-s") {
        read.scale[0] = at(0, 1), read.scale[1] = at(1, 1);
        continue;
      }
      if (option == "-o") {
        read.offset[0] = at(0, 0), read.offset[1] = at(1, 0);
        continue;
      }
      if (option == "-clamp") {
        read.clamp = !values.empty() && ascii_lower(values[0]) == "on";
        continue;
      }
      if (option == "-bm") m.bump_multiplier = at(0, 1);
      std::string given;
      for (const std::string_view value : values) given += " " + std::string(value);
      bool plain = known && known->plain && (known->numbers ? plain_numbers(numbers, known->plain)
                                                            : ascii_lower(trim_blanks(given)) == known->plain);
      // Colour images are read as sRGB, all others as they are.
      if (option == "-colorspace") plain = ascii_lower(trim_blanks(given)) == (map.colour ? "srgb" : "linear");
      if (!plain) left_out.push_back(std::string(word) + given);
    }
    // The rest of the line is the name, spaces and all.
    read.file = std::string(trim_blanks(rest));
    if (read.file.empty()) return;
    for (const std::string& option : left_out) read.left_out += (read.left_out.empty() ? "" : ", ") + option;
    auto it = std::find_if(m.maps.begin(), m.maps.end(), [&](const auto& kept) { return kept.type == map.type; });
    if (it == m.maps.end()) {
      m.maps.push_back(std::move(read));
    } else {
      *it = std::move(read);
    }
  }

  const std::string& file_;
  ObjModel& model_;
  static constexpr size_t kNone = SIZE_MAX;
  size_t current_ = kNone;
  size_t line_ = 0;
};

}  // namespace

void parse_mtl(std::string_view text, const std::string& file, ObjModel& model) {
  MtlParser parser(file, model);
  TextLines lines(text);
  std::string_view line;
  while (lines.next(line)) parser.statement(line, lines.line_number());
}

}  // namespace yelt::engine::mesh
