// Prints, as JSON, the error texts the command layer itself gives for a few
// calls, so the end-to-end test can check the page receives them unchanged.
// usage: e2e_expected_errors DATA_DIR
#include <cstdio>
#include <filesystem>

#include "common/json_io.h"
#include "jobs/store/job_store.h"
#include "shell/command_dispatch.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto store = yelt::open_job_store((std::filesystem::path(argv[1]) / "jobs.sqlite3").string(), "yelt-cli");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  auto state = std::make_shared<yelt::AppState>();
  state->job_store = *store;
  const yelt::CommandHost host{state, nullptr};
  yelt::json out = yelt::json::object();
  struct Call {
    const char* key;
    const char* name;
    yelt::json args;
  };
  const Call calls[] = {
      {"missing_key", "get_job", yelt::json::object()},
      {"wrong_type", "get_job", {{"jobId", 7}}},
  };
  for (const Call& c : calls) {
    yelt::dispatch_command(c.name, c.args, host, [&](yelt::CommandAnswer a) { out[c.key] = a.ok ? "" : a.error; });
  }
  out["unknown"] = yelt::unknown_command_error("no_such_command");
  std::printf("%s\n", yelt::to_json_text(out).c_str());
  return 0;
}
