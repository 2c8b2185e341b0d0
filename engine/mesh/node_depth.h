// How deep a model's node hierarchy is nested. Readers and writers walk it
// level by level, so a hierarchy deeper than any real model would exhaust
// the stack: it is refused with a clear line before anything walks it.
#pragma once

#include <assimp/scene.h>

#include <filesystem>
#include <string>

namespace yelt::engine::mesh {

inline constexpr unsigned kMaxNodeDepth = 1000;
// JSON readers (assimp's among them) recurse once per level of a document.
inline constexpr unsigned kMaxJsonDepth = 512;

// Throws EngineError saying the glTF document nests deeper than kMaxJsonDepth.
[[noreturn]] void refuse_json_depth();

// For a glTF, glb or FBX input, from the file alone (a glTF document is read
// as events, not built); throws EngineError when the nodes (or an FBX file's
// records) are nested deeper than kMaxNodeDepth, or when a glTF document
// nests arrays and objects deeper than kMaxJsonDepth. Does nothing for other
// formats; a glb's chunk table must have been checked (check_mesh_input).
void check_document_node_depth(const std::filesystem::path& input, const std::string& format);

// For any scene as read; throws EngineError when deeper than kMaxNodeDepth.
void check_scene_node_depth(const aiScene& scene);

}  // namespace yelt::engine::mesh
