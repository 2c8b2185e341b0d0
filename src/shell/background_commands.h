// The commands that may block for long (engine runs, copies, the login
// service, dialogs, other programs): each runs on a worker of the command
// pool and answers through the callback.
#pragma once

#include <memory>
#include <string>

#include "common/json_io.h"
#include "shell/app_state.h"
#include "shell/command_dispatch.h"
#include "shell/command_table.h"
#include "shell/file_dialogs.h"

namespace yelt {

class BlockingPool;

inline constexpr const char* kAuthStatusUnavailable = "DIRUVazavodur auth status unavailable: ";

// Hands the invocation, arguments unread, to `pool`; returns at once.
void start_background_command(CommandId id, json args, const CommandHost& host, CommandCallback done,
                              BlockingPool& pool);

// The work of one background command on the calling thread: reads the
// arguments, runs the body, answers. May throw when the body fails abnormally.
CommandAnswer run_background_body(CommandId id, const json& args, const AppState& state,
                                  const std::shared_ptr<FileDialogs>& dialogs);

// The answer of a command whose work failed abnormally or never ran.
CommandAnswer background_fallback(CommandId id, const std::string& failure);

}  // namespace yelt
