// Building command answers.
#pragma once

#include <string>

#include "common/result.h"
#include "shell/command_dispatch.h"

namespace yelt {

inline CommandAnswer error_answer(std::string text) { return {false, "", std::move(text)}; }
inline CommandAnswer value_answer(std::string json_text) { return {true, std::move(json_text), ""}; }

// A command invoked before the application state exists.
inline constexpr const char* kStateNotReady = "application state is not ready";

}  // namespace yelt
