#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>
namespace yelt::engine::vector {
// Called with a percent in [0,100] and a short message; answers false once the run must stop.
using ProgressFn = std::function<bool(double percent, const std::string& message)>;
struct Direction { std::string source; std::string target; };
std::vector<Direction> directions();               // the directions this module performs
struct ConversionOutcome { bool ok = false; std::string error; nlohmann::json summary; };
// Writes the output at `output`; on failure or stop leaves nothing there. summary: feature_count, layer_count, warnings, ...
ConversionOutcome convert(const std::filesystem::path& input, const std::string& source_format,
                          const std::string& target_format, const std::filesystem::path& output,
                          const nlohmann::json& params, const ProgressFn& progress);
struct ProbeOutcome { bool ok = false; std::string error; nlohmann::json info; };
std::optional<ProbeOutcome> probe(const std::filesystem::path& input);  // nullopt: not a vector input
}
