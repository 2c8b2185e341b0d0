// KHR_draco_mesh_compression decoded with the Draco library before the mesh
// reader sees the document: Debian's assimp decodes integer attributes
// (KHR_mesh_quantization, as common glTF tools write them beside Draco) into
// undefined numbers. A stream's values are given as glTF reads its accessors:
// in the accessor's component type, normalized integers as fractions.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace yelt::engine::mesh {

// The accessors decode_draco_streams fills: every accessor of a compressed
// primitive (its indices, the attributes its stream holds) where one of them
// has no view. A primitive whose accessors all have views is read as they are.
std::set<uint64_t> draco_filled_accessors(const nlohmann::ordered_json& doc);

// Decodes each such primitive's stream from `bin` (the document's one
// buffer), hands every accessor it fills to `fill` with its values, element
// after element, and takes the extension out of the document. The document's
// structure must have been checked. Throws EngineError for a stream that
// cannot be decoded or does not hold what its accessors say.
void decode_draco_streams(nlohmann::ordered_json& doc, const std::string& bin, const std::string& format,
                          const std::function<void(uint64_t accessor, const std::vector<double>& values)>& fill);

}  // namespace yelt::engine::mesh
