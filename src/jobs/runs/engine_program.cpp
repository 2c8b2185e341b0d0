/*
 * Finds the engine program and probes it. locate_engine prefers the environment variable, then a
 * bundled copy beside the running executable found through resolve_resource_dir, then the bare
 * name. engine_start_failure rebuilds the same search to explain a failed start.
 * engine_manifest_body runs the manifest command and reports its output.
 */
#include "jobs/runs/engine_program.h"

#include <cstdlib>
#include <system_error>

#include "common/utf8.h"
#include "platform/child_process.h"

namespace yelt {
namespace fs = std::filesystem;

std::optional<fs::path> resolve_resource_dir() {
  std::error_code ec;
  // On Linux, /proc/self/exe links to the executable's own path; if it cannot be read, no folder
  // is returned.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::string locate_engine(const std::optional<fs::path>& resource_dir) {
  if (const char* configured = std::getenv(kEngineBinEnv)) return configured;
  if (resource_dir) {
    const fs::path bundled = *resource_dir / "engine" / kEngineProgramName;
    std::error_code ec;
    if (fs::is_regular_file(bundled, ec)) return bundled.string();
  }
  return kEngineProgramName;
}

std::string engine_start_failure(const std::string& engine_path, const std::string& reason) {
  std::string where;
  const char* configured = std::getenv(kEngineBinEnv);
  if (configured != nullptr) {
    // The variable is named only when its value is the path that failed; any other path gets no
    // note on where it was looked for.
    if (engine_path == configured) where = "（由 " + std::string(kEngineBinEnv) + " 指定）";
  } else if (engine_path.find('/') == std::string::npos) {
    // The bare name: neither the variable nor the program's own engine folder gave one.
    const auto resource_dir = resolve_resource_dir();
    // Without a readable program folder, the message names the relative engine path instead.
    const std::string bundled =
        resource_dir ? (*resource_dir / "engine" / kEngineProgramName).string() : "engine/" + std::string(kEngineProgramName);
    where = "（未设置 " + std::string(kEngineBinEnv) + "，" + bundled + " 不存在，PATH 中也没有找到）";
  }
  return "无法启动引擎程序 " + engine_path + where + "：" + reason;
}

EngineAvailability engine_manifest_body(const std::string& engine_path) {
  SpawnOptions options;
  options.program = engine_path;
  options.args = {"info", "--engine-manifest"};
  options.die_with_host = true;
  auto run = run_and_capture(options);
  if (!run) return EngineAvailability{false, to_valid_utf8(engine_start_failure(engine_path, run.error()))};
  // A started engine counts as available only if it exits successfully; its standard output is
  // returned either way.
  return EngineAvailability{run->status.success(), to_valid_utf8(run->stdout_text)};
}

}  // namespace yelt
