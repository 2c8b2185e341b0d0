/*
 * Sorts glTF extension names by one fixed table and uses that sorting to decide, for a parsed
 * document, which required extensions stop the way to 3D Tiles and which used ones only earn
 * warnings. check_tiles_extensions walks extensionsRequired first and throws at the first name not
 * applied, carried or placeless; only after that does it walk extensionsUsed to build the
 * warnings. An image extension counts as lost only when some texture has no plain source to fall
 * back to. drop_extension_name edits the document, taking one name out of both lists and erasing a
 * list it leaves empty.
 */
#include "mesh/gltf_tiles_extensions.h"

#include <algorithm>
#include <utility>

#include "engine_error.h"

namespace yelt::engine::mesh {
using nlohmann::ordered_json;

namespace {

// Each name appears once, so the order of the entries changes no answer; a name not found here is
// kLeftOut.
constexpr std::pair<const char*, TilesExtension> kTable[] = {
    {"KHR_draco_mesh_compression", TilesExtension::kApplied},
    {"KHR_mesh_quantization", TilesExtension::kApplied},
    {"KHR_texture_transform", TilesExtension::kApplied},
    {"EXT_mesh_gpu_instancing", TilesExtension::kApplied},
    {"KHR_materials_unlit", TilesExtension::kCarried},
    {"KHR_materials_emissive_strength", TilesExtension::kCarried},
    {"KHR_materials_ior", TilesExtension::kCarried},
    {"EXT_texture_webp", TilesExtension::kUnreadImages},
    {"KHR_texture_basisu", TilesExtension::kUnreadImages},
    {"EXT_texture_avif", TilesExtension::kUnreadImages},
    {"EXT_meshopt_compression", TilesExtension::kUndecoded},
    {"KHR_lights_punctual", TilesExtension::kNoPlace},
};

// A missing member, or one that is not an array, reads as an empty array, so the loops over the
// extension lists skip it instead of failing; the static keeps the returned reference valid after
// the call.
const ordered_json& names_in(const ordered_json& doc, const char* list) {
  static const ordered_json kNone = ordered_json::array();
  const auto names = doc.find(list);
  return names != doc.end() && names->is_array() ? *names : kNone;
}

[[noreturn]] void refuse_required(const std::string& format, const std::string& name) {
  // Only kUnreadImages and kUndecoded get their own wording; a name outside the table (kLeftOut)
  // falls to the default message.
  switch (tiles_extension(name)) {
    case TilesExtension::kUnreadImages:
      throw EngineError("the " + format + " input uses " + name +
                        ", whose images the engine does not read; it is carried whole only between glb and gltf");
    case TilesExtension::kUndecoded:
      throw EngineError("the " + format + " input uses " + name +
                        ", which the engine does not decode; it is carried whole only between glb and gltf");
    default:
      throw EngineError("the " + format + " input requires " + name +
                        ", which the engine does not carry into 3D Tiles; it is carried whole only between glb and gltf");
  }
}

// A texture whose only image is in a format the reader cannot take leaves
// its material untextured.
bool texture_without_fallback(const ordered_json& doc, const std::string& images) {
  for (const auto& texture : doc.value("textures", ordered_json::array())) {
    // A texture with a top-level source already has an image the reader can take, so it never
    // counts, whatever extensions it also names.
    if (!texture.is_object() || texture.contains("source")) continue;
    const auto extensions = texture.find("extensions");
    if (extensions != texture.end() && extensions->is_object() && extensions->contains(images)) return true;
  }
  return false;
}

// The warning naming `names` (not empty) as extensions the tiles are written without.
std::string left_out_extensions_warning(const std::string& format, const std::vector<std::string>& names) {
  std::string warning = "extensions of the " + format + " input left out of the 3D Tiles: ";
  // Joins with ", ": {"A", "B"} gives "...: A, B".
  for (size_t i = 0; i < names.size(); ++i) warning += (i == 0 ? "" : ", ") + names[i];
  return warning;
}

// The lights a document defines (by name, else by index), which tiles do not light their scene with.
std::string left_out_lights_warning(const ordered_json& doc, const std::string& format, const std::string& name) {
  const auto extensions = doc.find("extensions");
  // Any missing or mistyped level, or an empty lights array, gives an empty string, which the
  // caller takes as no warning.
  if (extensions == doc.end() || !extensions->is_object()) return {};
  const auto defined = extensions->find(name);
  if (defined == extensions->end() || !defined->is_object()) return {};
  const auto lights = defined->find("lights");
  if (lights == defined->end() || !lights->is_array() || lights->empty()) return {};
  std::string warning = "lights of the " + format + " input left out of the 3D Tiles: ";
  for (size_t i = 0; i < lights->size(); ++i) {
    const ordered_json& light = (*lights)[i];
    // An unnamed or empty-named light falls back to its index: lights [{"name":"sun"}, {}] read
    // "sun, light 1".
    std::string light_name = "light " + std::to_string(i);
    if (light.is_object() && light.contains("name") && light["name"].is_string() &&
        !light["name"].get<std::string>().empty()) {
      light_name = light["name"].get<std::string>();
    }
    warning += (i == 0 ? "" : ", ") + light_name;
  }
  return warning;
}

}  // namespace

TilesExtension tiles_extension(std::string_view name) {
  for (const auto& [known, handling] : kTable) {
    if (name == known) return handling;
  }
  return TilesExtension::kLeftOut;
}

std::vector<std::string> check_tiles_extensions(const ordered_json& doc, const std::string& format) {
  // All required names are judged before any used name, so a refusal happens before any warning is
  // built.
  for (const auto& required : names_in(doc, "extensionsRequired")) {
    if (!required.is_string()) continue;
    const std::string name = required.get<std::string>();
    const TilesExtension handling = tiles_extension(name);
    if (handling != TilesExtension::kApplied && handling != TilesExtension::kCarried &&
        handling != TilesExtension::kNoPlace) {
      refuse_required(format, name);
    }
  }
  std::vector<std::string> left_out;
  std::vector<std::string> warnings;
  for (const auto& used : names_in(doc, "extensionsUsed")) {
    if (!used.is_string()) continue;
    const std::string name = used.get<std::string>();
    const TilesExtension handling = tiles_extension(name);
    if (handling == TilesExtension::kNoPlace) {
      // A placeless extension never joins `left_out`; its lights get their own warning, and none
      // when the document defines no lights.
      if (std::string lights = left_out_lights_warning(doc, format, name); !lights.empty()) warnings.push_back(lights);
      continue;
    }
    // Applied, carried and undecoded extensions are never lost here; image extensions are lost
    // only without a fallback.
    const bool lost = handling == TilesExtension::kLeftOut ||
                      (handling == TilesExtension::kUnreadImages && texture_without_fallback(doc, name));
    // The find keeps a name listed twice in extensionsUsed from being named twice in the warning.
    if (lost && std::find(left_out.begin(), left_out.end(), name) == left_out.end()) left_out.push_back(name);
  }
  // The extensions warning goes first, ahead of any lights warnings.
  if (!left_out.empty()) warnings.insert(warnings.begin(), left_out_extensions_warning(format, left_out));
  return warnings;
}

void drop_extension_name(ordered_json& doc, std::string_view name) {
  for (const char* list : {"extensionsUsed", "extensionsRequired"}) {
    const auto names = doc.find(list);
    if (names == doc.end() || !names->is_array()) continue;
    ordered_json kept = ordered_json::array();
    for (const auto& entry : *names) {
      // Non-string entries are kept as they are; only string entries equal to `name` are dropped.
      if (!(entry.is_string() && entry.get<std::string>() == name)) kept.push_back(entry);
    }
    // A list left empty is erased from the document, not left behind as an empty array.
    if (kept.empty()) {
      doc.erase(list);
    } else {
      *names = std::move(kept);
    }
  }
}

}  // namespace yelt::engine::mesh
