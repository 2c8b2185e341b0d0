/*
 * Starts the real service binary as a child whose standard output and standard error go to files
 * in a temp folder, then reads the port from the announcement line it prints. AnnouncingProcess
 * owns the child and sends it SIGTERM on stop() or on destruction. LoginServiceProcess adds a
 * state folder to the arguments and turns the announced group into a port. The free functions read
 * or change the sessions database directly, from outside the running service.
 */
#include "login_service/service_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "platform/loopback_listener.h"
#include "support/polling.h"

namespace yelt::testing {

AnnouncingProcess::AnnouncingProcess(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& announcement) {
  SpawnOptions options;
  options.program = program;
  options.args = args;
  options.stdout_mode = ChildOutput::kFile;
  options.stdout_path = (dir_ / "stdout").string();
  options.stderr_mode = ChildOutput::kFile;
  options.stderr_path = (dir_ / "stderr").string();
  auto child = ChildProcess::spawn(options);
  if (!child) {
    ADD_FAILURE() << "cannot start " << program << ": " << child.error();
    return;
  }
  child_ = std::move(*child);
  // The announcement is used as a regex with a newline appended, so a line still being written
  // does not match; its first group becomes announced_.
  const std::regex line(announcement + "\n");
  std::smatch m;
  const bool up = eventually([&] {
    // If the child has already exited, the wait ends at once with announced_ still empty, and that
    // is reported below together with the stderr log.
    if (child_.try_wait()) return true;
    const std::string out = read_file(dir_ / "stdout");
    if (!std::regex_search(out, m, line)) return false;
    announced_ = m[1];
    return true;
  });
  if (!up || announced_.empty()) ADD_FAILURE() << program << " did not start: " << log();
}

AnnouncingProcess::~AnnouncingProcess() {
  // A child that was never spawned, or was already reaped by stop(), is left alone.
  if (child_.pid() > 0 && !child_.reaped()) stop();
}

std::string AnnouncingProcess::log() const { return read_file(dir_ / "stderr"); }

ExitStatus AnnouncingProcess::stop() {
  if (!child_.reaped()) ::kill(child_.pid(), SIGTERM);
  return child_.wait();
}

namespace {

std::vector<std::string> service_args(const std::filesystem::path& state_dir, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--state-dir", state_dir.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Only the parent folders are created here; the state folder itself is not made.
std::filesystem::path prepared_state_dir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir.parent_path());
  return dir;
}

}  // namespace

LoginServiceProcess::LoginServiceProcess(std::vector<std::string> extra_args,
                                         std::optional<std::filesystem::path> state_dir)
    : state_dir_(prepared_state_dir(state_dir.value_or(dir_ / "state" / "yelt-login-service"))),
      process_(YELT_LOGIN_SERVICE_BIN, service_args(state_dir_, extra_args),
               "yelt-login-service listening on http://127\\.0\\.0\\.1:([0-9]+)") {
  // When nothing was announced, port_ stays 0 and started() reports false.
  if (!process_.announced().empty()) port_ = std::stoi(process_.announced());
}

// The listener closes when this function returns, so another process may take the port before it
// is used; 0 means no port could be had.
int free_loopback_port() {
  auto listener = LoopbackListener::open();
  if (!listener) return 0;
  auto port = listener->port();
  return port ? *port : 0;
}

std::string stored_sessions(const std::filesystem::path& database) {
  auto db = Database::open(database.string());
  if (!db) return "cannot open: " + db.error();
  // Sorting by digest makes two dumps of the same sessions equal text, with one "digest subject
  // expires" line per row. No rows gives an empty string, and any error gives text beginning with
  // "cannot".
  auto rows = db->prepare("SELECT refresh_token_sha256,subject_id,expires_at FROM sessions ORDER BY 1");
  if (!rows) return "cannot read: " + rows.error();
  std::string text;
  while (true) {
    auto more = rows->step();
    if (!more) return "cannot read: " + more.error();
    if (!*more) break;
    text += *rows->text(0) + " " + *rows->text(1) + " " + std::to_string(*rows->int64(2)) + "\n";
  }
  return text;
}

void run_sql(const std::filesystem::path& database, const std::string& sql) {
  auto db = Database::open(database.string());
  // An ASSERT here only returns from this helper; the calling test goes on running.
  ASSERT_TRUE(db.ok()) << db.error();
  auto done = db->exec(sql);
  ASSERT_TRUE(done.ok()) << done.error();
}

}  // namespace yelt::testing
