/*
 * Turns a request file into an EngineRequest and provides the whole-file read and write helpers
 * used for requests and result records. Malformed or missing members become RequestError, which
 * the convert command reports with the usage exit code.
 */
#include "engine_request.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/errno_text.h"
#include "common/json_reader.h"
#include "engine_error.h"
#include "engine_formats.h"

namespace yelt::engine {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Example: {"input":{"path":"a.glb"}} gives "a.glb". A missing object, a path that is not text, or
// an empty path all throw.
std::string path_member(const json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_object()) throw RequestError(std::string("request has no \"") + key + "\" object");
  const auto path = it->find("path");
  if (path == it->end() || !path->is_string() || path->get<std::string>().empty()) {
    throw RequestError(std::string("request has no \"") + key + ".path\" text");
  }
  return path->get<std::string>();
}

// Uses at("input"), so path_member must already have checked that "input" exists. An absent or
// null folder means none; any other value that is not an object fails on "device".
std::optional<FolderIdentity> folder_member(const json& doc) {
  const json& input = doc.at("input");
  const auto folder = input.find("folder");
  if (folder == input.end() || folder->is_null()) return std::nullopt;
  const auto number = [&](const char* key) {
    const auto it = folder->is_object() ? folder->find(key) : folder->end();
    // Negative and fractional numbers are rejected, since they are not unsigned integers.
    if (it == folder->end() || !it->is_number_unsigned()) {
      throw RequestError(std::string("request \"input.folder.") + key + "\" is not a whole number");
    }
    return it->get<uint64_t>();
  };
  return FolderIdentity{number("device"), number("inode")};
}

// An absent or null list means no folders are shut; an empty string in the list is refused.
std::vector<fs::path> folders_member(const json& doc) {
  std::vector<fs::path> folders;
  const auto it = doc.find("program_folders");
  if (it == doc.end() || it->is_null()) return folders;
  if (!it->is_array()) throw RequestError("request \"program_folders\" is not a list");
  for (const json& folder : *it) {
    if (!folder.is_string() || folder.get<std::string>().empty()) {
      throw RequestError("request \"program_folders\" holds something other than a path");
    }
    folders.emplace_back(folder.get<std::string>());
  }
  return folders;
}

}  // namespace

std::string read_whole_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw EngineError("cannot read " + file.string() + ": " + errno_text(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // Only a stream error counts as a failure here; an empty file reads as empty text.
  if (in.bad()) throw EngineError("cannot read " + file.string());
  return text.str();
}

void write_whole_file(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) throw EngineError("cannot write " + file.string());
}

// Example: "result.json" is first written as "result.json.partial" in the same folder and then
// renamed over it, so a reader finds either the old record or the new one whole. A failed write of
// the temporary file is reported under the final name.
void write_file_atomically(const fs::path& file, const std::string& content) {
  const fs::path tmp = file.string() + ".partial";
  try {
    write_whole_file(tmp, content);
  } catch (const EngineError&) {
    throw EngineError("cannot write " + file.string());
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) throw EngineError("cannot write " + file.string() + ": " + ec.message());
}

// "input" is parsed before folder_member, which depends on it.
EngineRequest parse_engine_request(const json& doc) {
  if (!doc.is_object()) throw RequestError("request is not a JSON object");
  EngineRequest request;
  if (auto it = doc.find("job_id"); it != doc.end() && it->is_string()) request.job_id = it->get<std::string>();
  request.input = path_member(doc, "input");
  request.input_folder = folder_member(doc);
  request.program_folders = folders_member(doc);
  request.output = path_member(doc, "output");
  // A source format that is blank after canonicalizing counts as absent, so the extension decides.
  if (auto it = doc.find("src_format"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) throw RequestError("request \"src_format\" is not text");
    const std::string name = canonical_format(it->get<std::string>());
    if (!name.empty()) request.src_format = name;
  }
  const auto dst = doc.find("dst_format");
  // The destination must be present, be text and be non-blank once canonicalized.
  if (dst == doc.end() || !dst->is_string() || canonical_format(dst->get<std::string>()).empty()) {
    throw RequestError("request has no \"dst_format\" text");
  }
  request.dst_format = canonical_format(dst->get<std::string>());
  if (auto it = doc.find("params"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) throw RequestError("request \"params\" is not an object");
    request.params = *it;
  }
  return request;
}

// Read failures are turned into RequestError so that an unreadable request gives the usage exit
// code. For repeated keys the last one wins.
EngineRequest read_engine_request(const fs::path& file) {
  std::string text;
  try {
    text = read_whole_file(file);
  } catch (const EngineError& e) {
    throw RequestError(e.what());
  }
  auto doc = read_json_value<json>(text, RepeatedKeys::kKeepLast);
  if (!doc) throw RequestError("request " + file.string() + " is not valid JSON: " + doc.error());
  return parse_engine_request(*doc);
}

}  // namespace yelt::engine
