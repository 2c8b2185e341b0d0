// assimp's glTF reader takes for granted some of what glTF leaves optional and
// reads some valid data wrongly: a skin without inverse bind matrices (read
// through a null pointer), attributes of integers, normalized or not (their
// bytes copied as floats, Draco-compressed ones too), accessors without a view
// (refused). It is given the checked, gathered document with those made plain:
// identity matrices, Draco streams decoded, float attributes, accessors with a
// view of their values. The extensions the way to 3D Tiles does not honour
// (gltf_tiles_extensions.h) are named in a warning, or refused when required.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine_error.h"

namespace yelt::engine::mesh {

struct ReaderDocument {
  std::string bytes;  // a glb, or a gltf with its one buffer embedded, as the input was
  std::vector<std::string> warnings;
};

// None when the input is not a glTF 2 document. Throws EngineError naming the
// first problem found. Progress runs from `from` to `to` percent.
std::optional<ReaderDocument> gltf_for_reader(const std::filesystem::path& input, const std::string& format,
                                              const ProgressFn& progress, double from, double to);

}  // namespace yelt::engine::mesh
