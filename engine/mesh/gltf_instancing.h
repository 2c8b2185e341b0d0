// EXT_mesh_gpu_instancing draws a node's mesh once per instance. The mesh
// reader knows nothing of it and would draw the mesh once, where the node
// stands: each instance is made a child node of its own before it reads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace yelt::engine::mesh {

// The accessors the instances of the document's nodes are placed by. The
// document must have been checked; throws EngineError for instance attributes
// that cannot be read as glTF defines them (no accessor, the wrong type,
// unequal counts).
std::set<uint64_t> gpu_instance_accessors(const nlohmann::ordered_json& doc);

// Each instance a child node of its own; the document must have been
// checked and its buffers gathered into `bin`.
void expand_gpu_instances(nlohmann::ordered_json& doc, const std::string& bin);

}  // namespace yelt::engine::mesh
