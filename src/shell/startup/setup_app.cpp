/*
 * Starts the desktop program. setup_app opens the data folder lock, the job store, the account
 * state and the agent API into one AppState. desktop_main registers the preview scheme, the setup
 * hook and the command handler around one shared slot, which is empty until the setup hook fills
 * it; the handlers read the slot at each call. It then creates the application context on a thread
 * with its own stack size, and lets a running instance take the context over or else builds and
 * runs the shell. At exit events, running engines are killed.
 */
#include "shell/startup/setup_app.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "agent_api/methods/access/agent_state.h"
#include "agent_api/server/agent_server.h"
#include "auth/auth_state.h"
#include "common/operational_log.h"
#include "jobs/runs/engine_program.h"
#include "jobs/store/job_store.h"
#include "jobs/runs/running_engines.h"
#include "platform/app_data_dir.h"
#include "platform/data_folder_lock.h"
#include "platform/thread_name.h"
#include "shell/agent_adapters/account_host.h"
#include "shell/agent_adapters/job_store_host.h"

namespace yelt {

// The steps run in a fixed order: lock, paths, job store, account, agent state, account host, pipe
// server. Each failure before the server returns an error; a failed server is only logged.
Result<std::shared_ptr<AppState>> setup_app() {
  auto data_dir = resolve_app_data_dir();
  if (!data_dir) return fail("resolve app data directory: " + data_dir.error());
  // Before anything reads the folder: a second program would mark the first
  // one's running jobs interrupted and remove the folders its engines write to.
  YELT_TRY(auto lock, DataFolderLock::acquire(*data_dir));
  const std::optional<std::filesystem::path> resource_dir = resolve_resource_dir();
  const std::string engine_path = locate_engine(resource_dir);
  // The job database sits in the data folder as jobs.sqlite3, and the agent state receives the
  // same path.
  const std::string database_path = (std::filesystem::path(*data_dir) / "jobs.sqlite3").string();

  YELT_TRY(std::shared_ptr<JobStore> job_store, open_job_store(database_path, engine_path));

  std::shared_ptr<AuthState> auth_state = create_auth_state();
  spawn_session_restore(auth_state);

  std::error_code ec;
  std::string working_dir = std::filesystem::current_path(ec).string();
  // Falls back to "." when the current directory cannot be read or is empty.
  if (ec || working_dir.empty()) working_dir = ".";

  YELT_TRY(std::shared_ptr<AgentState> agent_state,
           open_agent_state(engine_path, working_dir, database_path, std::make_shared<JobStoreHost>(job_store)));

  // A failed install ends setup with an error.
  if (!install_account_host(*agent_state, std::make_shared<DesktopAccountHost>(job_store, auth_state))) {
    return fail("export backend state is poisoned");
  }

  // The window still runs without the agent API; only a log line records it.
  if (auto server = start_agent_pipe_server(agent_state); !server) {
    log_line("DIRUVazavodur agent API unavailable: " + server.error());
  }

  // The lock moves into AppState, so it is held as long as the state is.
  return std::make_shared<AppState>(
      AppState{job_store, agent_state, auth_state, std::make_shared<DataFolderLock>(std::move(lock))});
}

// Every other event is ignored. Without a state or a job store, setup never finished and there is
// nothing to kill.
void on_run_event(const std::shared_ptr<AppState>& state, RunEvent event) {
  if (event != RunEvent::kExitRequested && event != RunEvent::kExit) return;
  if (!state || !state->job_store) return;
  kill_running_engines(*state->job_store);
}

namespace {

struct ContextThreadData {
  EmbeddedAssetTable table;
  std::function<AppContext(EmbeddedAssetTable)> body;
  std::optional<AppContext> context;
};

// An exception from the body is caught so it never leaves the thread; the context stays empty.
void* context_thread_main(void* raw) {
  auto* data = static_cast<ContextThreadData*>(raw);
  set_current_thread_name("yelt-context");
  try {
    data->context = data->body(std::move(data->table));
  } catch (...) {
    data->context.reset();  // the main routine reports the failed creation
  }
  return nullptr;
}

}  // namespace

// The thread gets kContextThreadStack as its stack size. started is set only if pthread_create
// succeeded; a failure of any pthread step leaves start_error holding its message. pthread_join
// waits, so data, which lives on this stack, outlives the thread.
ContextThreadOutcome create_context_on_thread(EmbeddedAssetTable table,
                                              std::function<AppContext(EmbeddedAssetTable)> body) {
  ContextThreadOutcome outcome;
  ContextThreadData data{std::move(table), std::move(body), std::nullopt};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &data);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      outcome.started = true;
      pthread_join(thread, nullptr);
    }
  }
  if (rc != 0) {
    outcome.start_error = std::generic_category().message(rc);
    return outcome;
  }
  outcome.context = std::move(data.context);
  return outcome;
}

int desktop_main(DesktopShell& shell, std::function<EmbeddedAssetTable()> make_assets,
                 std::shared_ptr<FileDialogs> dialogs) {
  // Filled by the setup hook before the window exists; read-only afterwards.
  auto state = std::make_shared<std::shared_ptr<AppState>>();

  // Before the setup hook has filled the slot, a preview request gets a 404 text answer.
  shell.register_uri_scheme("yelt-preview", [state](const std::string& uri_path) {
    const std::shared_ptr<AppState> app = *state;
    if (!app) return PreviewResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "preview unavailable", {}};
    return serve_preview(*app->job_store, uri_path);
  });
  shell.set_setup_hook([state]() -> Status {
    YELT_TRY(*state, setup_app());
    return {};
  });
  // The command handler reads the slot at call time, so a command that comes before setup gets a
  // null AppState.
  shell.set_command_handler([state, dialogs](const std::string& name, const json& args, CommandCallback done) {
    return dispatch_command(name, args, CommandHost{*state, dialogs}, std::move(done));
  });

  ContextThreadOutcome outcome = create_context_on_thread(make_assets(), run_context_thread);
  if (!outcome.started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", outcome.start_error.c_str());
    return kStartupFailureStatus;
  }
  if (!outcome.context) {
    std::fprintf(stderr, "DIRUVazavodur: creating the generated application context failed\n");
    return kStartupFailureStatus;
  }
  // When another running instance takes the context over, this process ends with 0 and never
  // builds its own window.
  if (shell.hand_over_to_running_instance(*outcome.context)) return 0;
  if (auto built = shell.build(std::move(*outcome.context)); !built) {
    const std::string message = "error while building DIRUVazavodur: " + built.error();
    std::fprintf(stderr, "%s\n", message.c_str());
    shell.show_start_failure(message);
    return kStartupFailureStatus;
  }
  // Start notices are shown only when setup produced a job store.
  if (*state && (*state)->job_store) {
    for (const auto& notice : (*state)->job_store->start_notices) shell.show_notice(notice);
  }
  // Each run event receives the slot's state as it is at that moment.
  shell.run([state](RunEvent event) { on_run_event(*state, event); });
  return 0;
}

}  // namespace yelt
