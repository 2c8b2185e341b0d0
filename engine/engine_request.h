// "request.json" as the host writes it for one conversion.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "input_folder.h"

namespace yelt::engine {

struct EngineRequest {
  std::string job_id;
  std::filesystem::path input;
  // "input.folder": the input's folder as the host checked it, when it did.
  std::optional<FolderIdentity> input_folder;
  // "program_folders": where the program keeps its own files, none of which
  // the input may bring in (given for an agent's job).
  std::vector<std::filesystem::path> program_folders;
  std::filesystem::path output;
  std::optional<std::string> src_format;  // canonical; none when not given
  std::string dst_format;                 // canonical
  nlohmann::json params = nlohmann::json::object();
};

// Throws EngineError naming the missing or malformed key.
EngineRequest read_engine_request(const std::filesystem::path& file);
EngineRequest parse_engine_request(const nlohmann::json& doc);

// Reads a whole file; throws EngineError when it cannot.
std::string read_whole_file(const std::filesystem::path& file);
// Creates or truncates a file and writes `content`; throws EngineError when it cannot.
void write_whole_file(const std::filesystem::path& file, const std::string& content);
// Writes a file beside and renames it into place.
void write_file_atomically(const std::filesystem::path& file, const std::string& content);

}  // namespace yelt::engine
