/*
 * Tests start-up: setup_app building the job store, agent state and account host over one jobs
 * database, the run-event handler that kills running engines on exit, the thread the app context
 * is built on, and desktop_main's order of shell calls and how it reports failures, seen through a
 * recording fake shell. The Startup fixture points XDG_DATA_HOME, XDG_RUNTIME_DIR and YELT_CLI_BIN
 * into its own temporary folder before each test, so every setup_app call starts from a fresh data
 * folder. Several tests make setup fail by putting a directory where the database file is
 * expected.
 */
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent_api/methods/access/agent_state.h"
#include "auth/auth_state.h"
#include "common/sqlite_db.h"
#include "jobs/store/job_rows.h"
#include "jobs/store/job_store.h"
#include "jobs/runs/job_submission.h"
#include "jobs/runs/job_thread.h"
#include "shell/startup/setup_app.h"
#include "support/job_fixture.h"
#include "support/polling.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace yelt {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens a separate connection and asks sqlite_master for a table of that name; a failed open or
// prepare counts as the table being absent, so the test sees false rather than an error.
bool table_exists(const fs::path& db_path, const std::string& table) {
  auto db = Database::open(db_path.string());
  if (!db) return false;
  auto stmt = db->prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?1");
  if (!stmt) return false;
  stmt->bind(1, table);
  // count(*) always yields one row, so the step finds a row and the answer is true only when the
  // count is exactly 1.
  return *stmt->step() && *stmt->int64(0) == 1;
}

// Every start-up test gets its own data, runtime folder and engine.
class Startup : public ::testing::Test {
 protected:
  // The variables are set for each test and never restored; the runtime folder gets mode 0700, the
  // mode the XDG base directory spec asks of XDG_RUNTIME_DIR.
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("YELT_CLI_BIN", YELT_TEST_ENGINE, 1);
  }
  // Where the tests expect setup_app to put jobs.sqlite3 and the jobs workspace under the per-test
  // XDG_DATA_HOME.
  fs::path data_dir() const { return dir_ / "data" / "com.yelt.converter"; }

  // A job whose engine hangs until killed, once the engine has written its process id.
  std::pair<JobRecord, pid_t> submit_hanging_job(JobStore& store) {
    testing::write_file(dir_ / "in.obj", "o cube\n");
    ConversionRequest request;
    request.input = (dir_ / "in.obj").string();
    request.to = "glb";
    // The hang and pid_file params are for the test engine named by YELT_CLI_BIN; the pid file
    // lets the test probe the engine process directly.
    request.params = {{"hang", true}, {"pid_file", (dir_ / "engine.pid").string()}};
    auto job = submit_job(store, request);
    EXPECT_TRUE(job) << job.error();
    // A failed submit gives pid -1, so the caller's ASSERT_GT(pid, 0) ends the test instead of
    // waiting on nothing.
    if (!job) return {JobRecord{}, -1};
    // Waits until the row says running, the store lists a running engine and the pid file exists;
    // reading the pid before the file exists would make read_file and stoi fail.
    EXPECT_TRUE(testing::eventually([&] {
      auto j = load_job(store, job->job_id);
      auto engines = store.running_engines->entries.lock();
      return j && *j && (*j)->status == job_status::kRunning && engines && !(*engines)->empty() &&
             fs::exists(dir_ / "engine.pid");
    }));
    return {*job, std::stoi(testing::read_file(dir_ / "engine.pid"))};
  }

  testing::TempDir dir_;
};

// setup_app takes the engine path from YELT_CLI_BIN and the agent root from the current directory.
TEST_F(Startup, SetupBuildsTheStateOverOneDatabase) {
  auto state = setup_app();
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE((*state)->job_store && (*state)->agent_state && (*state)->auth_state);
  EXPECT_EQ((*state)->job_store->engine_path, YELT_TEST_ENGINE);
  EXPECT_EQ((*state)->job_store->workspace_root, data_dir() / "jobs");
  EXPECT_EQ((*state)->agent_state->context.engine_path, YELT_TEST_ENGINE);
  EXPECT_EQ((*state)->agent_state->context.root, fs::current_path().string());
  // The engine's manifest was read once at start.
  EXPECT_TRUE((*state)->agent_state->context.manifest.contains("formats"));
  EXPECT_TRUE(table_exists(data_dir() / "jobs.sqlite3", "jobs"));
  EXPECT_TRUE(table_exists(data_dir() / "jobs.sqlite3", "conversion_plans"));
  auto host = current_account_host(*(*state)->agent_state);
  ASSERT_TRUE(host);
  ASSERT_TRUE(*host) << "the account host is installed before the pipe server starts";
  // It answers from the account state (signed in or not, as the restore found it).
  auto status = (*host)->host_auth_status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE((*status)["authenticated"].is_boolean());
  // Exactly six keys: adding a key to the account host's status answer, or dropping one, fails
  // here.
  EXPECT_EQ(status->size(), 6u);
}

TEST_F(Startup, UnopenableDatabaseStopsBeforeTheAgentState) {
  // A directory at the database path cannot be opened as a database, so setup stops at that step.
  fs::create_directories(data_dir() / "jobs.sqlite3");
  auto state = setup_app();
  ASSERT_FALSE(state);
  // rfind(prefix, 0) == 0 is a starts-with check on the error text.
  EXPECT_EQ(state.error().rfind("open jobs database: ", 0), 0u) << state.error();
}

TEST_F(Startup, UnreadableWorkingDirectoryBecomesDot) {
  const fs::path gone = dir_ / "gone";
  fs::create_directories(gone);
  const fs::path before = fs::current_path();
  // Deleting the folder the process stands in makes reading the working directory fail inside
  // setup; the old directory is restored before any assertion, so a failing check cannot leave
  // later tests in a deleted folder.
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  fs::remove(gone);
  auto state = setup_app();
  ASSERT_EQ(::chdir(before.c_str()), 0);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)->agent_state->context.root, ".");
}

TEST_F(Startup, ExitEventsKillRunningEngines) {
  on_run_event(nullptr, RunEvent::kExitRequested);  // a failed setup leaves nothing to do

  auto state = setup_app();
  ASSERT_TRUE(state) << state.error();
  JobStore& store = *(*state)->job_store;
  const auto started = submit_hanging_job(store);
  const JobRecord& job = started.first;
  const pid_t pid = started.second;
  ASSERT_GT(pid, 0);

  // kOther must leave the engine alive; only kExitRequested and kExit are meant to kill.
  on_run_event(*state, RunEvent::kOther);
  EXPECT_TRUE(testing::process_running(pid)) << "only the exit events kill";
  on_run_event(*state, RunEvent::kExitRequested);
  EXPECT_FALSE(testing::process_running(pid)) << "killed and waited for before the handler returns";
  on_run_event(*state, RunEvent::kExit);  // the second round finds the ended engine

  // The job thread ends before the store goes away, leaving the job for the
  // next start to mark "interrupted".
  ASSERT_TRUE(testing::eventually([&] { return !testing::job_thread_running(store, job.job_id); }));
  auto left = load_job(store, job.job_id);
  ASSERT_TRUE(left && *left);
  EXPECT_EQ((*left)->status, "running");
}

// A second program on the same data folder would mark the first one's running
// job interrupted and retry it into a second engine: it is refused before it
// reads anything, and the folder is free again once the first state is gone.
TEST_F(Startup, ASecondProgramOnTheSameDataFolderIsRefusedAndTouchesNothing) {
  auto first = setup_app();
  ASSERT_TRUE(first) << first.error();
  JobStore& store = *(*first)->job_store;
  const auto started = submit_hanging_job(store);
  const JobRecord& job = started.first;
  const pid_t engine = started.second;
  ASSERT_GT(engine, 0);

  // The first state still holds the data folder, so this call must fail naming the folder and
  // leave the first program's job row and engine untouched.
  auto second = setup_app();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another DIRUVazavodur already uses the data folder " + data_dir().string());
  auto j = load_job(store, job.job_id);
  ASSERT_TRUE(j && *j);
  EXPECT_EQ((*j)->status, "running");
  EXPECT_TRUE(testing::process_running(engine));

  on_run_event(*first, RunEvent::kExitRequested);
  ASSERT_TRUE(testing::eventually([&] { return !testing::job_thread_running(store, job.job_id); }));
  // The job thread is waited out before the first state is released, since that thread uses the
  // store.
  first->reset();
  auto third = setup_app();
  ASSERT_TRUE(third) << third.error();
  auto recovered = load_job(*(*third)->job_store, job.job_id);
  ASSERT_TRUE(recovered && *recovered);
  // The third start finds a row still marked running with no program behind it and marks it
  // interrupted.
  EXPECT_EQ((*recovered)->status, "interrupted");
}

// Reads the calling thread's stack size through the glibc extension pthread_getattr_np; answers 0
// when the attributes cannot be read.
size_t current_stack_size() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(ContextThread, BuildsOnAnEightMebibyteStack) {
  size_t stack = 0;
  EmbeddedAssetTable table;
  table.global_script_hashes = {"'sha256-x'"};
  // The builder runs on the thread create_context_on_thread starts, so measuring the stack here
  // checks that thread, not the test's.
  ContextThreadOutcome outcome = create_context_on_thread(std::move(table), [&](EmbeddedAssetTable t) {
    stack = current_stack_size();
    return build_app_context(std::move(t));
  });
  ASSERT_TRUE(outcome.started);
  ASSERT_TRUE(outcome.context);
  EXPECT_GE(stack, kContextThreadStack);
  // The global hash set on the table is what page_script_hashes answers for /index.html.
  EXPECT_EQ(outcome.context->assets->page_script_hashes("/index.html"), std::vector<std::string>{"'sha256-x'"});
}

TEST(ContextThread, FailureInsideEndsWithoutAContext) {
  ContextThreadOutcome outcome = create_context_on_thread({}, [](EmbeddedAssetTable) -> AppContext {
    // The exception is thrown on the context thread; the outcome still says the thread started,
    // but carries no context.
    throw std::runtime_error("faulty constant");
  });
  EXPECT_TRUE(outcome.started);
  EXPECT_FALSE(outcome.context);
}

// Records what the main routine asks of the shell and plays one run.
class FakeShell : public DesktopShell {
 public:
  void register_uri_scheme(const std::string& scheme, PreviewHandler handler) override {
    calls.push_back("scheme " + scheme);
    preview = std::move(handler);
    // Calls the preview handler as soon as it is registered, before any setup has run, to record
    // that early answer.
    before_setup = preview("/job-1/root");
  }
  void set_setup_hook(std::function<Status()> setup) override {
    calls.push_back("setup hook");
    setup_ = std::move(setup);
  }
  void set_command_handler(CommandHandler handler) override {
    calls.push_back("command handler");
    commands = std::move(handler);
  }
  // Runs the stored setup hook from build, so set_setup_hook must come before build or the empty
  // std::function throws bad_function_call.
  Status build(AppContext context) override {
    calls.push_back("build");
    title = context.window.title;
    return setup_();
  }
  // Plays a whole run at once: an exit request followed by the exit.
  void run(std::function<void(RunEvent)> on_event) override {
    calls.push_back("run");
    on_event(RunEvent::kExitRequested);
    on_event(RunEvent::kExit);
  }
  void show_notice(const std::string& text) override { calls.push_back("notice " + text); }
  void show_start_failure(const std::string& text) override { calls.push_back("start failure " + text); }

  // Every shell call in order; notices and start failures carry their text.
  std::vector<std::string> calls;
  PreviewHandler preview;
  PreviewResponse before_setup;
  CommandHandler commands;
  std::string title;

 private:
  std::function<Status()> setup_;
};

TEST_F(Startup, MainRoutineAssemblesTheShellInOrder) {
  FakeShell shell;
  EXPECT_EQ(desktop_main(shell, [] { return EmbeddedAssetTable{}; }), 0);
  // The preview scheme is registered before setup and build, so a preview can be asked before any
  // job store exists; that early answer is a 404.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"scheme yelt-preview", "setup hook", "command handler", "build", "run"}));
  EXPECT_EQ(shell.title, "耶尔特格式转换工具 · DIRUVazavodur");
  EXPECT_EQ(shell.before_setup.status, 404);

  const PreviewResponse after = shell.preview("/job-1/root");
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body, "preview job was not found");

  CommandAnswer answer;
  // A known command returns true and answers through its callback; get_job on an unknown id
  // answers ok with JSON null.
  EXPECT_TRUE(shell.commands("get_job", json{{"jobId", "job-1"}}, [&](CommandAnswer a) { answer = std::move(a); }));
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json_text, "null");
  // An unknown command returns false and never calls the callback.
  EXPECT_FALSE(shell.commands("no_such_command", json::object(), [](CommandAnswer) {}));
}

TEST_F(Startup, BuildFailureEndsWithStatus101AndTheMessage) {
  fs::create_directories(data_dir() / "jobs.sqlite3");
  FakeShell shell;
  ::testing::internal::CaptureStderr();
  const int status = desktop_main(shell, [] { return EmbeddedAssetTable{}; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_EQ(err.rfind("error while building DIRUVazavodur: open jobs database: ", 0), 0u) << err;
  ASSERT_GE(shell.calls.size(), 2u);
  // Setup fails inside build, so build is the call just before the failure notice and run never
  // follows.
  EXPECT_EQ(shell.calls[shell.calls.size() - 2], "build") << "the event loop never starts";
  // The shown text is the stderr line without its trailing newline.
  EXPECT_EQ(shell.calls.back(), "start failure " + err.substr(0, err.size() - 1)) << "the reason is shown";
}

// An earlier job list that is lost is told with the window, not only on
// standard error.
TEST_F(Startup, ALostJobListIsShownWithTheWindow) {
  // A job folder on disk next to an empty database file is the lost-job-list case; start-up still
  // succeeds and reports it as a notice between build and run.
  fs::create_directories(data_dir() / "jobs" / "job-100-1" / "attempt-1");
  testing::write_file(data_dir() / "jobs.sqlite3", "");
  FakeShell shell;
  EXPECT_EQ(desktop_main(shell, [] { return EmbeddedAssetTable{}; }), 0);
  const std::string notice = "notice jobs database " + (data_dir() / "jobs.sqlite3").string() +
                             " is empty but the job workspace " + (data_dir() / "jobs").string() +
                             " holds job folders: the earlier job list is lost";
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"scheme yelt-preview", "setup hook", "command handler", "build",
                                                   notice, "run"}));
}

// A data folder on a file system mounted read-only: the failure says so,
// where the window would have been, instead of naming a missing file.
TEST_F(Startup, AReadOnlyDataFolderIsNamedInTheFailureShown) {
  // Mounting a file system needs root, so the test skips itself rather than failing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  fs::create_directories(data_dir());
  if (::mount("tmpfs", data_dir().c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  // The store is created while the tmpfs is writable, then the mount turns read-only, so the
  // database file exists on a file system that refuses writes.
  ASSERT_TRUE(testing::open_store_at(data_dir() / "jobs.sqlite3"));
  ASSERT_EQ(::mount("tmpfs", data_dir().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=4m,mode=0700"), 0);
  FakeShell shell;
  ::testing::internal::CaptureStderr();
  const int status = desktop_main(shell, [] { return EmbeddedAssetTable{}; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::umount2(data_dir().c_str(), MNT_DETACH);
  const std::string message = "error while building DIRUVazavodur: open jobs database: " +
                              (data_dir() / "jobs.sqlite3").string() + ": the data folder " + data_dir().string() +
                              " is on a read-only file system";
  EXPECT_EQ(status, 101);
  EXPECT_EQ(err, message + "\n");
  EXPECT_EQ(shell.calls.back(), "start failure " + message);
}

}  // namespace
}  // namespace yelt
