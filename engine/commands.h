// The engine's three commands; each answers the process exit code.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace yelt::engine {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;    // the input or the output failed
inline constexpr int kExitUsage = 2;     // bad command line or request
inline constexpr int kExitStopped = 3;   // stopped by a signal

int run_info_manifest();
int run_convert(const std::filesystem::path& request_file, const std::filesystem::path& result_file);
int run_probe(const std::filesystem::path& input, const std::filesystem::path& output);

// Parses the arguments (without the program name) and runs the command.
int run_command_line(const std::vector<std::string>& args);

}  // namespace yelt::engine
