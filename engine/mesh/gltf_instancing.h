// EXT_mesh_gpu_instancing draws a node's mesh once per instance. The mesh
// reader knows nothing of it and would draw the mesh once, where the node
// stands: each instance is made a child node of its own before it reads.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace yelt::engine::mesh {

// The document must have been checked and its buffers gathered into `bin`.
// Throws EngineError for instance attributes that cannot be read as glTF
// defines them (no accessor, the wrong type, unequal counts).
void expand_gpu_instances(nlohmann::ordered_json& doc, const std::string& bin);

}  // namespace yelt::engine::mesh
