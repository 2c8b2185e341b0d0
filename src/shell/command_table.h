// The desktop commands, as listed in desktop_commands.def: their names and
// whether they run on the main thread or as background work.
#pragma once

#include <optional>
#include <string_view>

namespace yelt {

enum class CommandId {
#define YELT_MAIN_THREAD_COMMAND(id, name) id,
#define YELT_BACKGROUND_COMMAND(id, name, failure_prefix) id,
#include "shell/desktop_commands.def"
};

inline constexpr int kCommandCount = 0
#define YELT_MAIN_THREAD_COMMAND(id, name) +1
#define YELT_BACKGROUND_COMMAND(id, name, failure_prefix) +1
#include "shell/desktop_commands.def"
    ;

// A switch over one group still names every command of the other: the
// switches over CommandId have no default, so the compiler names a command
// that a switch forgets. Use as
//   #define YELT_BACKGROUND_COMMAND(id, name, failure_prefix) YELT_COMMAND_CASE(id)
//   #include "shell/desktop_commands.def"
#define YELT_COMMAND_CASE(id) case CommandId::id:

// Exact, case-sensitive match; none for anything else.
std::optional<CommandId> recognise_command(std::string_view name);

std::string_view command_name(CommandId id);

bool runs_in_background(CommandId id);

// The start of the error answered when a background command cannot run or
// ends abnormally; empty for the commands that answer a value then.
std::string_view background_failure_prefix(CommandId id);

}  // namespace yelt
