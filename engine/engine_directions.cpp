#include "engine_directions.h"

#include "engine_formats.h"

namespace yelt::engine {

std::vector<EngineDirection> engine_directions() {
  std::vector<EngineDirection> out;
  for (FormatKind kind : {FormatKind::kMesh, FormatKind::kVector}) {
    for (const auto& source : engine_formats()) {
      if (source.kind != kind || !source.readable) continue;
      for (const auto& target : engine_formats()) {
        // A mesh is re-written in its own format (glTF to a cleaned-up glTF); vector data is not.
        if (target.kind != kind || !target.writable) continue;
        if (kind == FormatKind::kVector && source.name == target.name) continue;
        EngineDirection d{std::string(source.name), std::string(target.name), "validated", "ogr-read-back", {}};
        if (kind == FormatKind::kMesh) {
          // glTF outputs pass the Khronos validator; a tile set is checked for
          // its structure and each of its contents by the same validator.
          d.validation = "khronos-gltf-validator";
          if (target.name == kTiles) d = {d.source, d.target, "implemented", "tileset-structure+khronos-gltf-validator", {kGlb}};
        }
        out.push_back(std::move(d));
      }
    }
  }
  return out;
}

std::optional<EngineDirection> find_direction(std::string_view source, std::string_view target) {
  for (auto& d : engine_directions()) {
    if (d.source == source && d.target == target) return d;
  }
  return std::nullopt;
}

}  // namespace yelt::engine
