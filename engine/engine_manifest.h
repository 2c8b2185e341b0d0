// The text printed by "info --engine-manifest".
#pragma once

#include <nlohmann/json.hpp>

namespace yelt::engine {

// Declared inputs and outputs and one entry per direction this build performs.
nlohmann::json engine_manifest();

}  // namespace yelt::engine
