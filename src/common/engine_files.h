// The files of one engine run, named alike by the host that prepares and reads
// them, the engine and the stand-in engine of the tests.
#pragma once

namespace yelt::engine_files {

// In the attempt folder, written by the host.
inline constexpr const char* kRequest = "request.json";
// In the attempt folder, written by the engine at the path the host names.
inline constexpr const char* kResult = "result.json";
// The engine's standard error, kept by the host.
inline constexpr const char* kStderrLog = "stderr.log";
// Beside the staged output: one progress object per line.
inline constexpr const char* kProgress = "progress.ndjson";

// Names the staged output must never take.
inline constexpr const char* kAll[] = {kRequest, kResult, kStderrLog, kProgress};

}  // namespace yelt::engine_files
