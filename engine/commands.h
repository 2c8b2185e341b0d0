// The engine's three commands; each answers the process exit code (cancellation.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cancellation.h"
#include "common/folder_identity.h"

namespace yelt::engine {

int run_info_manifest();
int run_convert(const std::filesystem::path& request_file, const std::filesystem::path& result_file);
// With `folder`, the folder the input is read from must be that very folder;
// no file in `program_folders` (nor a second name of one) is read.
int run_probe(const std::filesystem::path& input, const std::filesystem::path& output,
              const std::optional<FolderIdentity>& folder = std::nullopt,
              const std::vector<std::filesystem::path>& program_folders = {});

// Parses the arguments (without the program name) and runs the command.
int run_command_line(const std::vector<std::string>& args);

}  // namespace yelt::engine
