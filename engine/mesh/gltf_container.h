// Between glb and gltf the conversion is a change of container: the JSON
// document stays whole (extensions, animations, skins, morph targets,
// cameras, extras), and every buffer and image it names is gathered into one
// buffer, written as the glb's binary chunk or as a data URI in the gltf.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine_error.h"

namespace yelt::engine::mesh {

bool is_gltf_container(std::string_view format);

// For a glb or gltf input read by the mesh importer: throws EngineError when
// it is a glTF 2 document that cannot be used as it stands (a node loop, a
// reference to nothing, an accessor past its view, a missing member).
void check_gltf_document(const std::filesystem::path& input, const std::string& format);

// Writes `output` as glb or gltf and answers the counts and warnings for the
// result record; none when the input is not a glTF 2 document, which is then
// left to the mesh importer. External files are read only from inside the
// input's folder tree: an image outside it or missing is left out with a
// warning, a buffer that cannot be read fails the conversion.
std::optional<nlohmann::json> change_gltf_container(const std::filesystem::path& input, const std::string& source_format,
                                                    const std::filesystem::path& output, bool binary,
                                                    const ProgressFn& progress);

}  // namespace yelt::engine::mesh
