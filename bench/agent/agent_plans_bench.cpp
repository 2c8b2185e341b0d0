// The window's pending-approval list and the person's decision against the
// history of plans before them: one agent's plans up to its limit and
// another agent's one wait, over 0, 10,000 and 100,000 older plans that led
// to jobs or expired unused (written straight into the tables). The goal:
// the times do not grow with the history. Medians of the rounds.
//
//   agent_plans_bench [rounds, default 50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_api/methods/access/agent_state.h"
#include "agent_api/methods/desktop/desktop_approvals.h"
#include "agent_api/methods/session_methods/plans.h"
#include "common/clock.h"
#include "common/sqlite_db.h"
#include "support/null_agent_hosts.h"

namespace {

using Clock = std::chrono::steady_clock;

void must(const yelt::Status& status, const char* what) {
  if (!status) {
    std::fprintf(stderr, "%s: %s\n", what, status.error().c_str());
    std::exit(1);
  }
}

// `count` plans of session `session` with one approval each, ids from `first`.
void add_plans(yelt::Database& db, const std::string& session, int64_t first, int64_t count, const std::string& decision,
               int64_t created_at, int64_t expires_at, bool consumed) {
  if (count <= 0) return;
  const std::string n = "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i+1 FROM n WHERE i<" +
                        std::to_string(first + count - 1) + ") ";
  const std::string request = R"({"format":"obj","input":"/in/tri.obj","output":"/out/tri.glb","overwrite":false,"params":{},"to":"glb"})";
  must(db.exec(n + "INSERT INTO conversion_plans SELECT 'plan-'||i,'" + session + "','" + request + "','d','previewed'," +
               std::to_string(created_at) + "," + std::to_string(created_at) + " FROM n"),
       "plans");
  must(db.exec(n + "INSERT INTO plan_input_roots SELECT 'plan-'||i,'/in',1,1 FROM n"), "roots");
  must(db.exec(n + "INSERT INTO approvals SELECT 'approval-'||i,'" + session + "','plan-'||i,'d','" + decision + "'," +
               std::to_string(expires_at) + "," + std::to_string(created_at) + "," +
               (consumed ? std::to_string(created_at + 1) : "NULL") + " FROM n"),
       "approvals");
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "agent_plans_bench";
  std::printf("history  list ms  decision ms  (median of %d)\n", rounds);
  for (const int64_t history : {int64_t{0}, int64_t{10000}, int64_t{100000}}) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "jobs.sqlite3").string();
    auto state = yelt::open_agent_state("/bin/false", dir.string(), path, std::make_shared<yelt::testing::NullJobHost>());
    if (!state) {
      std::fprintf(stderr, "open: %s\n", state.error().c_str());
      return 1;
    }
    const int64_t now = yelt::unix_now();
    auto db = yelt::Database::open(path);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().c_str());
      return 1;
    }
    must(db->exec("BEGIN"), "begin");
    // Half led to jobs, half expired unused (those go when the next plan is made).
    add_plans(*db, "ses-old", 1, history / 2, "approved", now - 7200, now - 6300, true);
    add_plans(*db, "ses-old", 1 + history / 2, history - history / 2, "pending", now - 7200, now - 6300, false);
    add_plans(*db, "ses-flood", 1 + history, yelt::kMaxOpenPlansPerSession, "pending", now, now + 900, false);
    must(db->exec("COMMIT"), "commit");

    std::vector<double> list_ms, decide_ms;
    int64_t next = 10 + history + yelt::kMaxOpenPlansPerSession;
    for (int round = 0; round < rounds; ++round) {
      add_plans(*db, "ses-other", next, 1, "pending", now, now + 900, false);
      const auto t0 = Clock::now();
      auto items = yelt::list_pending_approvals(**state);
      const auto t1 = Clock::now();
      auto decided = yelt::decide_plan(**state, "plan-" + std::to_string(next), "rejected", now);
      const auto t2 = Clock::now();
      if (!items || items->size() != static_cast<size_t>(yelt::kMaxOpenPlansPerSession + 1) || !decided) {
        std::fprintf(stderr, "unexpected answer in round %d\n", round);
        return 1;
      }
      list_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      decide_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      ++next;
    }
    std::printf("%7lld  %7.3f  %11.3f\n", static_cast<long long>(history), median_ms(list_ms), median_ms(decide_ms));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
