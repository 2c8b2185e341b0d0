// assimp's glTF reader takes for granted some of what glTF leaves optional and
// reads some valid data wrongly: a skin without inverse bind matrices (read
// through a null pointer), attributes of integers, normalized or not (their
// bytes copied as floats), accessors without a view (refused). It is given
// the checked, gathered document with those made plain: identity matrices,
// float attributes, accessors with a view of their values; accessors a Draco
// stream fills are left as they are, for the reader decodes them itself. A
// document that needs EXT_meshopt_compression decoded is refused.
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
