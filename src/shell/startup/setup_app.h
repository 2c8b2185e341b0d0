// Start-up and exit of the desktop program, independent of the window toolkit.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json_io.h"
#include "common/result.h"
#include "context/app_context.h"
#include "jobs/preview/preview.h"
#include "shell/app_state.h"
#include "shell/command_dispatch.h"

namespace yelt {

inline constexpr int kStartupFailureStatus = 101;
inline constexpr size_t kContextThreadStack = 8u * 1024u * 1024u;

// Creates every long-lived object in its fixed order. The first error of the
// data folder, the job store, the agent state or the account host ends it.
Result<std::shared_ptr<AppState>> setup_app();

enum class RunEvent { kExitRequested, kExit, kOther };

// At the exit request and at the exit: kills the engines still running.
// Without a state (the setup failed) nothing happens; the exit is never held up.
void on_run_event(const std::shared_ptr<AppState>& state, RunEvent event);

struct ContextThreadOutcome {
  std::optional<AppContext> context;
  bool started = false;
  std::string start_error;  // the system's reason when the thread could not start
};

// Runs `body` on a thread with an 8 MiB stack and waits for it. An exception
// escaping the body ends the thread without a context.
ContextThreadOutcome create_context_on_thread(EmbeddedAssetTable table,
                                              std::function<AppContext(EmbeddedAssetTable)> body);

// What the window layer offers the start-up: the application builder.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  using PreviewHandler = std::function<PreviewResponse(const std::string& uri_path)>;
  using CommandHandler = std::function<bool(const std::string& name, const json& args, CommandCallback done)>;

  // The handler may be called from any thread.
  virtual void register_uri_scheme(const std::string& scheme, PreviewHandler handler) = 0;
  virtual void set_setup_hook(std::function<Status()> setup) = 0;
  virtual void set_command_handler(CommandHandler handler) = 0;
  // Before the setup: when the program already runs for this user, asks it to
  // present its window and answers true; this launch then ends at once.
  virtual bool hand_over_to_running_instance(const AppContext&) { return false; }
  // Runs the setup hook once, then creates the window from the context.
  virtual Status build(AppContext context) = 0;
  // The event loop; every run event goes to `on_event` on the main thread.
  virtual void run(std::function<void(RunEvent)> on_event) = 0;
  // After the build: something the person must know about the state found
  // at start, shown with the window.
  virtual void show_notice(const std::string& /*text*/) {}
  // The build failed: why, shown where the window would have been. Returns
  // once the person has read it (at once where nothing can be shown).
  virtual void show_start_failure(const std::string& /*text*/) {}
};

// The main routine: answers the process's exit status. `dialogs` serve the
// two file-dialog commands; without them those commands fail.
int desktop_main(DesktopShell& shell, std::function<EmbeddedAssetTable()> make_assets,
                 std::shared_ptr<FileDialogs> dialogs = nullptr);

}  // namespace yelt
