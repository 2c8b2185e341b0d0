// Until the window exists, the program opens the job store in the per-user
// data folder and reports what it found.
#include <cstdio>
#include <filesystem>

#include "jobs/job_rows.h"
#include "jobs/job_store.h"
#include "platform/app_data_dir.h"

int main() {
  auto dir = yelt::resolve_app_data_dir();
  if (!dir) {
    std::fprintf(stderr, "error while building DIRUVazavodur: resolve app data directory: %s\n", dir.error().c_str());
    return 101;
  }
  const std::string db_path = (std::filesystem::path(*dir) / "jobs.sqlite3").string();
  auto store = yelt::open_job_store(db_path, "yelt-cli");
  if (!store) {
    std::fprintf(stderr, "error while building DIRUVazavodur: %s\n", store.error().c_str());
    return 101;
  }
  auto jobs = yelt::load_recent_jobs(**store, 200);
  std::printf("job store: %s\n", db_path.c_str());
  std::printf("workspace: %s\n", (*store)->workspace_root.c_str());
  if (jobs) {
    std::printf("recent jobs: %zu\n", jobs->size());
    for (const auto& job : *jobs) std::printf("  %s %s\n", job.job_id.c_str(), job.status.c_str());
  } else {
    std::printf("cannot list jobs: %s\n", jobs.error().c_str());
  }
  return 0;
}
