#include "shell/command_dispatch.h"

#include <exception>

#include "shell/background_commands.h"
#include "shell/blocking_pool.h"
#include "shell/command_table.h"
#include "shell/main_thread_commands.h"

namespace yelt {

std::string unknown_command_error(const std::string& name) { return "Command " + name + " not found"; }

namespace {

CommandAnswer answer_main_thread_command(CommandId id, const std::string& name, const json& args,
                                         const std::shared_ptr<AppState>& state) {
  static const AppState kNoState;
  // No fault of a body may escape into the caller's event loop.
  try {
    return run_main_thread_command(id, args, state ? *state : kNoState);
  } catch (const std::exception& e) {
    return {false, "", "command `" + name + "` ended abnormally: " + e.what()};
  } catch (...) {
    return {false, "", "command `" + name + "` ended abnormally"};
  }
}

}  // namespace

bool dispatch_command(const std::string& name, const json& args, const CommandHost& host, CommandCallback done) {
  const auto id = recognise_command(name);
  if (!id) return false;
  if (runs_in_background(*id)) {
    start_background_command(*id, args, host, std::move(done), command_pool());
    return true;
  }
  // Showing a file asks the session bus and the file system, either of which
  // can hang (a dead mount): the caller's thread never waits on them.
  if (*id == CommandId::kRevealExportedOutput) {
    command_pool().submit(
        name, [id = *id, name, args, state = host.state] { return answer_main_thread_command(id, name, args, state); },
        [](const std::string& failure) { return CommandAnswer{false, "", failure}; }, std::move(done));
    return true;
  }
  done(answer_main_thread_command(*id, name, args, host.state));
  return true;
}

}  // namespace yelt
