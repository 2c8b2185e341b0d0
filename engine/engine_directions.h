// The directions this engine performs, as its manifest lists them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yelt::engine {

struct EngineDirection {
  std::string source;
  std::string target;
  std::string status;      // "implemented" or "validated"
  std::string validation;  // what checks the outputs
  std::vector<std::string> via;
};

// Every readable format to every writable format of the same kind: the mesh
// directions, then the vector ones (those between two different formats).
std::vector<EngineDirection> engine_directions();
std::optional<EngineDirection> find_direction(std::string_view source, std::string_view target);

}  // namespace yelt::engine
