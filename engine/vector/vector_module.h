// The vector converter as the engine program loads it: a module of its own,
// opened only for vector work, so that a mesh conversion does not pay for
// loading GDAL and everything it links.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine_error.h"

namespace yelt::engine::vector {

struct VectorModule {
  nlohmann::json (*convert)(const std::filesystem::path& input, const std::string& source_format,
                            const std::string& target_format, const std::filesystem::path& output,
                            const nlohmann::json& params, const ProgressFn& progress);
  std::optional<nlohmann::json> (*probe)(const std::filesystem::path& input);
};

// The module's file, beside the engine program, and the function it answers itself through.
inline constexpr const char* kVectorModuleFile = "yelt-vector.so";
inline constexpr const char* kVectorModuleEntry = "yelt_vector_module";

// The module beside the running program, opened at the first call; throws
// EngineError when it cannot be.
const VectorModule& vector_module();

}  // namespace yelt::engine::vector
