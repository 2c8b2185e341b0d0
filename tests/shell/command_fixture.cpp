/*
 * Implements the desktop-command fixture and its scripted file dialogs. ScriptedDialogs::show
 * records each request and counts it as open, blocks while held, then answers with the next
 * scripted step or throws its fault. CommandTest::SetUp builds a job store, account state and
 * agent state on one database file, plus a separate raw connection for direct SQL. Commands go
 * through dispatch_command with a callback that fills a shared Pending slot, and call waits on
 * that slot. TearDown releases held dialogs, then sets every registered cancel flag and polls
 * until the cancel registry is empty.
 */
#include "shell/command_fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/clock.h"
#include "jobs/runs/engine_program.h"
#include "jobs/store/job_record.h"
#include "support/signed_in.h"

namespace yelt::testing {

std::optional<std::string> ScriptedDialogs::show(const FileDialogRequest& request) {
  std::unique_lock lock(mutex_);
  requests_.push_back(request);
  // The request is counted before the hold wait, so open_now sees a dialog that is still held.
  ++open_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !held_; });
  --open_;
  // With an empty script the default Step answers no location and no fault, so show returns
  // nullopt.
  Step step;
  if (!script_.empty()) {
    step = std::move(script_.front());
    script_.pop_front();
  }
  changed_.notify_all();
  // The fault is thrown after the step is popped; unwinding releases the lock.
  if (step.fault) throw std::runtime_error(*step.fault);
  return step.location;
}

void ScriptedDialogs::answer(std::optional<std::string> location) {
  std::lock_guard lock(mutex_);
  script_.push_back({std::move(location), std::nullopt});
}

void ScriptedDialogs::fault(std::string what) {
  std::lock_guard lock(mutex_);
  script_.push_back({std::nullopt, std::move(what)});
}

void ScriptedDialogs::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void ScriptedDialogs::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  // Wakes every show blocked by hold.
  changed_.notify_all();
}

std::vector<FileDialogRequest> ScriptedDialogs::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t ScriptedDialogs::open_now() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void CommandTest::SetUp() {
  // Pairing files go below a runtime folder of this test alone.
  ::chmod(runtime.path().c_str(), 0700);
  // Reset in TearDown, after the job threads are cancelled.
  runtime_env.emplace("XDG_RUNTIME_DIR", runtime.path().string());
  ::setenv("YELT_CLI_BIN", YELT_TEST_ENGINE, 1);

  const auto db_path = dir / "data/jobs.sqlite3";
  auto opened = open_job_store(db_path.string(), locate_engine(std::nullopt));
  ASSERT_TRUE(opened) << opened.error();
  store = *opened;
  // Subclasses set broker_url before calling this SetUp, which is how account tests reach their
  // fake service.
  auth = std::make_shared<AuthState>(broker_url);
  auto agent_opened = open_agent_state(store->engine_path, dir.path().string(), db_path.string(),
                                       std::make_shared<testing::NullJobHost>());
  ASSERT_TRUE(agent_opened) << agent_opened.error();
  agent = *agent_opened;
  host.state = std::make_shared<AppState>(AppState{store, agent, auth});
  host.dialogs = dialogs;
  // A second connection on the same file, used for test-side inserts and counts.
  auto db = Database::open(db_path.string());
  ASSERT_TRUE(db) << db.error();
  raw = std::move(*db);
}

void CommandTest::TearDown() {
  // Released first, because a command thread blocked in show while held_ is set would otherwise
  // never finish.
  dialogs->release();
  if (store) {
    // No job thread may outlive the test.
    std::vector<std::string> ids;
    if (auto g = store->cancel_registry->entries.lock()) {
      for (const auto& [id, flag] : **g) {
        flag->store(true);
        ids.push_back(id);
      }
    }
    (void)eventually([&] {
      auto g = store->cancel_registry->entries.lock();
      return !g || (*g)->empty();
    });
  }
  runtime_env.reset();
}

std::shared_ptr<CommandTest::Pending> CommandTest::start(const std::string& name, const json& args) {
  auto pending = std::make_shared<Pending>();
  // The callback may run more than once: each answer overwrites the slot and raises the `answers`
  // count.
  const bool handled = dispatch_command(name, args, host, [pending](CommandAnswer a) {
    std::lock_guard lock(pending->mutex);
    pending->answer = std::move(a);
    ++pending->answers;
    pending->cv.notify_all();
  });
  EXPECT_TRUE(handled) << name;
  if (!handled) {
    // An unhandled name fills the slot directly, so wait returns this error at once.
    pending->answer = CommandAnswer{false, "", "<not handled>"};
    pending->answers = 1;
  }
  return pending;
}

CommandAnswer CommandTest::wait(const std::shared_ptr<Pending>& pending) {
  std::unique_lock lock(pending->mutex);
  const bool answered =
      pending->cv.wait_for(lock, std::chrono::seconds(60), [&] { return pending->answer.has_value(); });
  EXPECT_TRUE(answered) << "no answer in time";
  return answered ? *pending->answer : CommandAnswer{false, "", "<no answer>"};
}

CommandAnswer CommandTest::call(const std::string& name, const json& args) { return wait(start(name, args)); }

void CommandTest::sign_in(int64_t expires_in, std::optional<std::string> refresh_token) {
  testing::SignedIn who;
  who.expires_in = expires_in;
  who.refresh_token = std::move(refresh_token);
  who.username = "li";
  who.display_name = "李雷";
  who.email = "li@example.com";
  // Every sign-in uses the same identity; only the expiry and refresh token vary.
  testing::sign_in(*auth, who);
}

void CommandTest::insert_job(const std::string& id, const std::string& status, int64_t created_at,
                             const std::string& input) {
  auto stmt = raw.prepare(
      "INSERT INTO jobs(job_id,input,output,dst_format,src_format,overwrite,request_json,status,progress,message,"
      "attempts,created_at) VALUES (?1,?2,'','glb','obj',0,'{}',?3,12.5,'m',1,?4)");
  ASSERT_TRUE(stmt) << stmt.error();
  stmt->bind(1, id).bind(2, input).bind(3, status).bind(4, created_at);
  ASSERT_TRUE(stmt->run().ok());
}

int64_t CommandTest::count(const std::string& sql) {
  auto stmt = raw.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  if (!stmt) return -1;
  auto row = stmt->step();
  EXPECT_TRUE(row && *row) << sql;
  // The first column of the first row, read as an integer.
  return *stmt->int64(0);
}

json CommandTest::wait_for_end(const std::string& job_id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const CommandAnswer a = call("get_job", {{"jobId", job_id}});
    EXPECT_TRUE(a.ok) << a.error;
    auto record = parse_json(a.json_text);
    // A failed or malformed answer ends the polling with a null json.
    if (!a.ok || !record || !record->is_object()) return json();
    if (is_terminal_status((*record)["status"].get<std::string>())) return *record;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "job " << job_id << " did not end";
      // On timeout the last record seen is returned with the failure.
      return *record;
    }
    // Polls every 10 ms until the 30-second deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace yelt::testing
