// What a mesh input holds, for the probe command.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace yelt::engine::mesh {

// Throws EngineError when the input cannot be read as `format`.
nlohmann::json probe_mesh(const std::filesystem::path& input, const std::string& format);

}  // namespace yelt::engine::mesh
