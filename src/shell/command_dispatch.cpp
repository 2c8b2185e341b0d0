#include "shell/command_dispatch.h"

#include <exception>

#include "shell/background_commands.h"
#include "shell/blocking_pool.h"
#include "shell/command_table.h"
#include "shell/main_thread_commands.h"

namespace yelt {

std::string unknown_command_error(const std::string& name) { return "Command " + name + " not found"; }

bool dispatch_command(const std::string& name, const json& args, const CommandHost& host, CommandCallback done) {
  const auto id = recognise_command(name);
  if (!id) return false;
  if (runs_in_background(*id)) {
    start_background_command(*id, args, host, std::move(done), command_pool());
    return true;
  }
  static const AppState kNoState;
  CommandAnswer answer;
  // No fault of a body may escape into the caller's event loop.
  try {
    answer = run_main_thread_command(*id, args, host.state ? *host.state : kNoState);
  } catch (const std::exception& e) {
    answer = {false, "", "command `" + name + "` ended abnormally: " + e.what()};
  } catch (...) {
    answer = {false, "", "command `" + name + "` ended abnormally"};
  }
  done(std::move(answer));
  return true;
}

}  // namespace yelt
