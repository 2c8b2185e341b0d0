/*
 * Probes one input and always tries to write the answer to `output`: the probe's document with
 * "ok" true, or "ok" false with the error text. probe_document checks that the input exists, holds
 * its folder, and sends mesh formats to the mesh probe and vector formats to the vector module.
 * Any other input, or a vector probe that answers nothing, ends as "unsupported input".
 */
#include <iostream>

#include "commands.h"
#include "engine_error.h"
#include "engine_formats.h"
#include "engine_request.h"
#include "input_folder.h"
#include "mesh/mesh_probe.h"
#include "vector/vector_module.h"

namespace yelt::engine {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json probe_document(const fs::path& input, const std::optional<FolderIdentity>& folder,
                    const std::vector<fs::path>& program_folders) {
  shut_folders(program_folders);
  std::error_code ec;
  if (!fs::exists(input, ec)) throw EngineError("input does not exist: " + input.string());
  hold_input_folder(input, folder);
  const FormatInfo* format = format_of_path(input);
  if (format && is_mesh_input(format->name)) return mesh::probe_mesh(input, std::string(format->name));
  if (format && format->kind == FormatKind::kVector) {
    // A vector probe that answers nothing falls through to the unsupported-input error.
    if (auto probed = vector::vector_module().probe(input)) return *probed;
  }
  throw EngineError("unsupported input: " + input.filename().string());
}

}  // namespace

int run_probe(const fs::path& input, const fs::path& output, const std::optional<FolderIdentity>& folder,
              const std::vector<fs::path>& program_folders) {
  json doc;
  int code = kExitOk;
  try {
    doc = probe_document(input, folder, program_folders);
    doc["ok"] = true;
  } catch (const EngineError& e) {
    doc = {{"ok", false}, {keys::kError, e.what()}};
    std::cerr << "yelt-cli: " << e.what() << "\n";
    code = kExitFailed;
  } catch (const std::exception& e) {
    doc = {{"ok", false}, {keys::kError, std::string("internal error: ") + e.what()}};
    std::cerr << "yelt-cli: internal error: " << e.what() << "\n";
    code = kExitFailed;
  }
  try {
    write_file_atomically(output, doc.dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const EngineError& e) {
    std::cerr << "yelt-cli: " << e.what() << "\n";
    // A document that cannot be written makes the run fail even when the probe itself succeeded.
    return kExitFailed;
  }
  return code;
}

}  // namespace yelt::engine
