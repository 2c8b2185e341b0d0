// Mesh conversions: glb, gltf, obj, fbx to glb, gltf and 3dtiles.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "engine_error.h"
#include "mesh/tileset_writer.h"

namespace yelt::engine::mesh {

// Reads the 3dtiles parameters (anchor_lon, anchor_lat, anchor_alt,
// use_draco); throws EngineError on a value of the wrong kind or range.
TilesetOptions tileset_options(const nlohmann::json& params, std::vector<std::string>& warnings);

// Writes the output at `output` and answers the counts for the result record.
nlohmann::json convert_mesh(const std::filesystem::path& input, const std::string& source_format,
                            const std::string& target_format, const std::filesystem::path& output,
                            const nlohmann::json& params, const ProgressFn& progress);

}  // namespace yelt::engine::mesh
