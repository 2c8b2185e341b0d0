// What makes a glTF 2.0 document unusable, checked before it is passed on:
// members it must have, references to objects that do not exist, node
// hierarchies that loop, accessors and buffer views reaching past what holds
// them, vertex indices past the vertices. What is merely unusual (unknown
// extensions, extras, unused objects) is left alone.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace yelt::engine::mesh {

// Throws EngineError naming the first problem found in the document alone.
void check_gltf_structure(const nlohmann::ordered_json& doc);

// Throws EngineError when a primitive's index names a vertex it does not
// have, or a sparse substitution an element its accessor does not have.
// `bin` holds the bytes of the document's one buffer: the document's
// structure must have been checked and its buffers gathered into that one.
void check_gltf_indices(const nlohmann::ordered_json& doc, const std::string& bin);

}  // namespace yelt::engine::mesh
