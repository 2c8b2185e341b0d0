// The commands answered at once on the caller's (main) thread: short store
// statements, the account configuration and the agent connection details.
#pragma once

#include "common/json_io.h"
#include "shell/app_state.h"
#include "shell/command_dispatch.h"
#include "shell/command_table.h"

namespace yelt {

// Reads the arguments, runs the body and answers; `id` must be a main-thread command.
CommandAnswer run_main_thread_command(CommandId id, const json& args, const AppState& state);

}  // namespace yelt
