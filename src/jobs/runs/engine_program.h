// The engine program: where it is, and its manifest command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace yelt {

inline constexpr const char* kEngineProgramName = "yelt-cli";
inline constexpr const char* kEngineBinEnv = "YELT_CLI_BIN";
// The message of a job whose engine could not be started.
inline constexpr const char* kEngineStartFailed = "cannot start yelt-cli engine";

// The folder of the running program; none when it cannot be read.
std::optional<std::filesystem::path> resolve_resource_dir();

// YELT_CLI_BIN when set (unchanged); else engine/yelt-cli in the resource
// folder when that is a file; else the bare name, found on PATH at each start.
std::string locate_engine(const std::optional<std::filesystem::path>& resource_dir);

struct EngineAvailability {
  bool available = false;
  std::string output;
};

// Why the engine could not be started: the program, where it was looked for
// and the system's reason.
std::string engine_start_failure(const std::string& engine_path, const std::string& reason);

// Runs "info --engine-manifest" and waits for it without a time-out; an
// engine that cannot be started answers engine_start_failure.
EngineAvailability engine_manifest_body(const std::string& engine_path);

}  // namespace yelt
