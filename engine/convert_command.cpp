/*
 * Carries out one conversion from a request file and prints the engine manifest. run_convert reads
 * the request, settles the source format, checks that the engine offers that direction, shuts the
 * program's folders, holds the input's folder and hands the work to the mesh or vector converter
 * with a progress log beside the output. It then measures what was written and records it. Every
 * outcome ends in a JSON result record written in one step, and each kind of failure maps to its
 * own exit code. If a converter never returns after a forced stop, a prepared "stopped" record is
 * written instead.
 */
#include <chrono>
#include <iostream>

#include "cancellation.h"
#include "commands.h"
#include "common/engine_files.h"
#include "engine_directions.h"
#include "engine_error.h"
#include "engine_formats.h"
#include "engine_manifest.h"
#include "engine_request.h"
#include "input_folder.h"
#include "mesh/mesh_conversion.h"
#include "output_measure.h"
#include "progress_log.h"
#include "vector/vector_module.h"

namespace yelt::engine {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Compact one-line JSON without ASCII escaping; bytes that are not valid UTF-8 are replaced
// instead of making dump throw, so a strange file name cannot stop the record from being written.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Without a declared format the extension decides: "roads.json" maps to geojson. With one, the
// extension must map to that same format. Declared "geojson" with "a.json" passes, but declared
// "shp" with "a.geojson" throws EngineError, which ends in kExitFailed rather than kExitUsage.
std::string source_format_of(const EngineRequest& request) {
  const FormatInfo* by_extension = format_of_path(request.input);
  if (!request.src_format) {
    if (!by_extension) throw RequestError("cannot tell the format of " + request.input.filename().string() + " from its extension");
    return std::string(by_extension->name);
  }
  const std::string& declared = *request.src_format;
  // A file named for another format is refused before any reader guesses at it.
  if (!by_extension || by_extension->name != declared) {
    const std::string ext = request.input.extension().string();
    throw EngineError("input " + request.input.filename().string() + " does not have an extension of format " + declared +
                      (ext.empty() ? std::string(" (it has none)") : " (it has " + ext + ")"));
  }
  return declared;
}

// Each converter stages its output and moves it into place only when complete.
json run_conversion(const EngineRequest& request, const std::string& source, const ProgressFn& progress) {
  // Only readable mesh formats go to the mesh converter; every other source goes to the vector
  // module.
  if (is_mesh_input(source)) {
    return mesh::convert_mesh(request.input, source, request.dst_format, request.output, request.params, progress);
  }
  return vector::vector_module().convert(request.input, source, request.dst_format, request.output, request.params,
                                        progress);
}

// A failure to write the record is only logged, so the caller's exit code still stands.
void write_result(const fs::path& result_file, const json& result) {
  try {
    write_file_atomically(result_file, dump(result));
  } catch (const EngineError& e) {
    std::cerr << "yelt-cli: " << e.what() << "\n";
  }
}

}  // namespace

int run_info_manifest() {
  std::cout << dump(engine_manifest()) << "\n";
  // The exit code reports whether the manifest actually reached standard output.
  return std::cout.good() ? kExitOk : kExitFailed;
}

int run_convert(const fs::path& request_file, const fs::path& result_file) {
  const auto started = std::chrono::steady_clock::now();
  // The record starts as a failure and gains fields as they become known, so a failed run still
  // names the formats it got as far as.
  json result = {{keys::kSchemaVersion, 1}, {keys::kEngine, kEngineName}, {keys::kSuccess, false}};
  auto fail = [&](int code, const std::string& reason) {
    std::cerr << "yelt-cli: " << reason << "\n";
    result[keys::kError] = reason;
    write_result(result_file, result);
    return code;
  };
  // Should a reader or writer not come back in time, the record still says why the run ended.
  json stopped = result;
  stopped[keys::kError] = StopRequested().what();
  const ForcedStopCleanup on_forced_stop([stopped_text = dump(stopped), result_file] {
    std::cerr << "yelt-cli: " << StopRequested().what() << std::endl;
    try {
      write_file_atomically(result_file, stopped_text);
    } catch (const EngineError&) {
    }
  });
  try {
    const EngineRequest request = read_engine_request(request_file);
    result[keys::kDstFormat] = request.dst_format;
    const std::string source = source_format_of(request);
    result[keys::kSrcFormat] = source;
    if (!find_direction(source, request.dst_format)) {
      throw RequestError("unsupported conversion: " + source + " -> " + request.dst_format);
    }
    // Folders are shut before any input file is opened, so no file read during the conversion can
    // come from the program's own folders.
    shut_folders(request.program_folders);
    hold_input_folder(request.input, request.input_folder);
    // An output with no parent path is written into the current folder.
    const fs::path folder = request.output.has_parent_path() ? request.output.parent_path() : fs::path(".");
    std::error_code ec;
    // Any error here is ignored; the progress log and the converter write into this folder next.
    fs::create_directories(folder, ec);
    ProgressLog progress(folder / engine_files::kProgress);
    const json summary = run_conversion(request, source, progress.callback());
    // Converter summary keys overwrite any record keys of the same name.
    for (const auto& [key, value] : summary.items()) result[key] = value;
    const OutputSize size = measure_written_output(request.output);
    result[keys::kSuccess] = true;
    result[keys::kSizeBytes] = size.size_bytes;
    result[keys::kTileCount] = size.tile_count;
    // The record always carries a warnings array, even when the converter reports none.
    if (!result.contains(keys::kWarnings)) result[keys::kWarnings] = json::array();
    result[keys::kElapsedMs] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    progress.report(100, "done");
    write_result(result_file, result);
    return kExitOk;
  } catch (const StopRequested& e) {
    return fail(kExitStopped, e.what());
  } catch (const RequestError& e) {
    return fail(kExitUsage, e.what());
  } catch (const EngineError& e) {
    return fail(kExitFailed, e.what());
  } catch (const std::bad_alloc&) {
    return fail(kExitFailed, "out of memory");
  } catch (const std::exception& e) {
    return fail(kExitFailed, std::string("internal error: ") + e.what());
  }
}

}  // namespace yelt::engine
