#include "login_service/service_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/polling.h"

namespace yelt::testing {

LoginServiceProcess::LoginServiceProcess(std::vector<std::string> extra_args,
                                         std::optional<std::filesystem::path> state_dir)
    : state_dir_(state_dir.value_or(dir_ / "state" / "yelt-login-service")) {
  std::filesystem::create_directories(state_dir_.parent_path());
  SpawnOptions options;
  options.program = YELT_LOGIN_SERVICE_BIN;
  options.args = {"--state-dir", state_dir_.string()};
  options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
  options.stdout_mode = ChildOutput::kFile;
  options.stdout_path = (dir_ / "stdout").string();
  options.stderr_mode = ChildOutput::kFile;
  options.stderr_path = (dir_ / "stderr").string();
  auto child = ChildProcess::spawn(options);
  if (!child) {
    ADD_FAILURE() << "cannot start the login service: " << child.error();
    return;
  }
  child_ = std::move(*child);
  const std::regex announced("yelt-login-service listening on http://127\\.0\\.0\\.1:([0-9]+)\n");
  std::smatch m;
  const bool up = eventually([&] {
    if (child_.try_wait()) return true;
    const std::string out = read_file(dir_ / "stdout");
    if (!std::regex_search(out, m, announced)) return false;
    port_ = std::stoi(m[1]);
    return true;
  });
  if (!up || port_ == 0) ADD_FAILURE() << "the login service did not start: " << log();
}

LoginServiceProcess::~LoginServiceProcess() {
  if (child_.pid() > 0 && !child_.reaped()) stop();
}

std::string LoginServiceProcess::log() const { return read_file(dir_ / "stderr"); }

ExitStatus LoginServiceProcess::stop() {
  if (!child_.reaped()) ::kill(child_.pid(), SIGTERM);
  return child_.wait();
}

std::string stored_sessions(const std::filesystem::path& database) {
  auto db = Database::open(database.string());
  if (!db) return "cannot open: " + db.error();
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
  ASSERT_TRUE(db.ok()) << db.error();
  auto done = db->exec(sql);
  ASSERT_TRUE(done.ok()) << done.error();
}

}  // namespace yelt::testing
