#include "mesh/mtl_parser.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/ascii_text.h"
#include "mesh/obj_text.h"

namespace yelt::engine::mesh {

namespace {

struct MapKeyword {
  const char* keyword;
  aiTextureType type;
};

// Where each map statement puts its texture; the keywords compared in lower case.
constexpr MapKeyword kMaps[] = {
    {"map_kd", aiTextureType_DIFFUSE},  {"map_ka", aiTextureType_AMBIENT},        {"map_ks", aiTextureType_SPECULAR},
    {"map_ke", aiTextureType_EMISSIVE}, {"map_emissive", aiTextureType_EMISSIVE}, {"map_bump", aiTextureType_HEIGHT},
    {"bump", aiTextureType_HEIGHT},     {"map_kn", aiTextureType_NORMALS},        {"norm", aiTextureType_NORMALS},
    {"map_d", aiTextureType_OPACITY},   {"map_ns", aiTextureType_SHININESS},      {"disp", aiTextureType_DISPLACEMENT},
    {"refl", aiTextureType_REFLECTION},
};

// How many values each option before a map's file name takes at most;
// options of numbers take as many numbers as follow, up to that.
struct MapOption {
  const char* option;
  int values;
  bool numbers;
};
constexpr MapOption kOptions[] = {
    {"-blendu", 1, false},  {"-blendv", 1, false}, {"-boost", 1, true},   {"-mm", 2, true},     {"-o", 3, true},
    {"-s", 3, true},        {"-t", 3, true},       {"-texres", 1, false}, {"-clamp", 1, false}, {"-bm", 1, true},
    {"-imfchan", 1, false}, {"-type", 1, false},   {"-cc", 1, false},
};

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
        if (keyword == map.keyword) texture(m, map.type, rest);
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

  void texture(ObjMaterial& m, aiTextureType type, std::string_view rest) {
    bool clamp = false;
    for (;;) {
      std::string_view after = rest;
      const std::string_view word = next_word(after);
      const MapOption* option = nullptr;
      for (const MapOption& o : kOptions) {
        if (word == o.option) option = &o;
      }
      if (!option) break;
      rest = after;
      for (int i = 0; i < option->values; ++i) {
        std::string_view value_rest = rest;
        const std::string_view value = next_word(value_rest);
        if (value.empty() || (option->numbers && !looks_numeric(value))) break;
        if (word == "-clamp") clamp = value == "on";
        if (word == "-bm") m.bump_multiplier = parse_number(value, file_, line_);
        rest = value_rest;
      }
    }
    // The rest of the line is the name, spaces and all.
    const std::string name(trim_blanks(rest));
    if (name.empty()) return;
    auto it = std::find_if(m.maps.begin(), m.maps.end(), [type](const auto& map) { return map.type == type; });
    if (it == m.maps.end()) it = m.maps.insert(m.maps.end(), ObjMaterial::Map{type, {}, false});
    it->file = name;
    it->clamp = clamp;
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
