// The desktop commands the page invokes by name with one JSON argument object.
// Independent of any toolkit: the window's bridge and the tests call the same code.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/json_io.h"
#include "common/result.h"
#include "shell/app_state.h"
#include "shell/file_dialogs.h"

namespace yelt {

// A success travels as JSON text; an error as its text, unchanged.
struct CommandAnswer {
  CommandAnswer() = default;
  CommandAnswer(bool ok_, std::string json_text_, std::string error_)
      : ok(ok_), json_text(std::move(json_text_)), error(std::move(error_)) {}
  // A failed step's error answers the command as it stands (see YELT_TRY).
  CommandAnswer(Error failure) : error(std::move(failure.text)) {}  // NOLINT: implicit by design

  bool ok = false;
  std::string json_text;
  std::string error;
};

using CommandCallback = std::function<void(CommandAnswer)>;

struct CommandHost {
  std::shared_ptr<AppState> state;
  std::shared_ptr<FileDialogs> dialogs;
};

// False when `name` is no command: nothing is answered and the caller reports
// the unknown command. Otherwise `done` is called exactly once: before the
// return for the synchronous commands, from a worker thread for the others.
bool dispatch_command(const std::string& name, const json& args, const CommandHost& host, CommandCallback done);

// The caller's error for a name that is no command.
std::string unknown_command_error(const std::string& name);

}  // namespace yelt
