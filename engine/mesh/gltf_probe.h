// What a glTF or glb input holds, for the probe, read from its checked,
// gathered document: counts from the accessors, the bounding box by reading
// the positions a run at a time. No accessor is spread out whole, so an
// accessor without a view costs nothing however many elements it claims.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace yelt::engine::mesh {

// None when the input is not a glTF 2 document. Throws EngineError naming
// the first problem found; the input must have passed check_mesh_input.
std::optional<nlohmann::json> probe_gltf(const std::filesystem::path& input, const std::string& format);

}  // namespace yelt::engine::mesh
