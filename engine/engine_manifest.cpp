/*
 * Builds the manifest from the direction list: the declared inputs and outputs are the distinct
 * sources and targets in the order they first appear, and each direction becomes one entry.
 */
#include "engine_manifest.h"

#include <algorithm>

#include "engine_directions.h"
#include "engine_formats.h"

namespace yelt::engine {

nlohmann::json engine_manifest() {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  // A linear search keeps the order of first appearance without sorting.
  auto add_once = [](std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  };
  nlohmann::json directions = nlohmann::json::array();
  for (const auto& d : engine_directions()) {
    add_once(inputs, d.source);
    add_once(outputs, d.target);
    // An id such as "glb-to-gltf".
    directions.push_back({{"id", d.source + "-to-" + d.target},
                          {"source", d.source},
                          {"target", d.target},
                          {"status", d.status},
                          {"via", d.via},
                          {"validation", d.validation}});
  }
  return {{"engine", kEngineName},
          {"version", kEngineVersion},
          {"schema_version", 1},
          {"formats", {{"inputs", inputs}, {"outputs", outputs}}},
          {"metadata", {{"capability_directions", directions}}}};
}

}  // namespace yelt::engine
