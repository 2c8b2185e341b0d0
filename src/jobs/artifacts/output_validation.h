// Judging an engine's staged output: is it a usable result for its target
// format, and how large is it.
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/json_io.h"
#include "common/result.h"

namespace yelt {

// Target formats whose engine output is one file; every other format is a folder.
bool is_file_output_format(std::string_view format);
bool is_gltf_format(std::string_view format);
// Formats the preview can show: glb, gltf, 3dtiles.
bool is_previewable_format(std::string_view format);

// Structural check by target format; every failure is simply false.
bool output_is_valid(const std::string& path, std::string_view format);

// Every buffer of a glTF document must be a data URI or a plain relative file
// beside the document.
bool gltf_buffers_resolve(const json& buffers, const std::filesystem::path& gltf_path);

struct OutputTotals {
  uint64_t size_bytes = 0;
  uint64_t tile_count = 0;
};

// Total size and count of tile-content files; symbolic links are refused.
Result<OutputTotals> measure_output(const std::string& path);
Status walk_output_totals(const std::filesystem::path& path, OutputTotals& totals);

// Walks a file or folder tree without following links and calls `on_file` for
// every regular file; a link, an unreadable entry or another kind of entry
// ends the walk with its text.
struct ArtifactWalkTexts {
  const char* inspect;     // "<inspect> <path>: <error>"
  const char* other_kind;  // "<other_kind>: <path>"
};
Status walk_artifact_files(const std::filesystem::path& path, const ArtifactWalkTexts& texts,
                           const std::function<Status(const std::filesystem::path&, const struct stat&)>& on_file);

// True for the extensions of tile-content files (ASCII case-insensitive).
bool is_tile_content_file(const std::filesystem::path& path);

}  // namespace yelt
