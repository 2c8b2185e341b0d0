// The folder an input is read from, opened once per run. Every file of the
// input (the input itself, its buffers, textures and side files) is opened
// beneath this one descriptor, so a link swapped in for the input or for a
// folder above it after the host looked cannot lead the reads elsewhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/folder_identity.h"
#include "confined_files.h"

namespace yelt::engine {

// The folder that holds `input` (for a folder input named with a trailing
// separator, the folder above it).
std::filesystem::path input_folder_of(const std::filesystem::path& input);

// Opens the folder the input is read from for the rest of the run: a folder
// input itself (not a link), else the folder that holds the input. With
// `identity`, it must be that very folder. Throws EngineError when it cannot
// be opened or is another folder now.
void hold_input_folder(const std::filesystem::path& input, const std::optional<FolderIdentity>& identity);

// A new descriptor of the held folder when `folder` names it; -1 otherwise.
int dup_held_folder(const std::filesystem::path& folder);

// The file `path` opened beneath its own folder (the held one for the
// input's): never one that a link leads to outside that folder. Throws
// EngineError saying why it cannot be read.
ConfinedFile open_input_file(const std::filesystem::path& path);

// The whole of the file `path`, opened as `open_input_file` opens it.
std::string read_input_file(const std::filesystem::path& path);

}  // namespace yelt::engine
