// A host in a process of its own, for the tests of how engines end with it:
// opens a job store in the data folder given as the first argument, submits
// one glb job with the JSON params of the second argument, then waits until a
// signal ends it.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/json_io.h"
#include "jobs/runs/engine_program.h"
#include "jobs/runs/job_submission.h"
#include "jobs/store/job_store.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  // An abort signal from the test must leave no core file behind.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::setenv("YELT_CLI_BIN", YELT_TEST_ENGINE, 1);
  const std::filesystem::path data = argv[1];
  auto store = yelt::open_job_store((data / "jobs.sqlite3").string(), yelt::locate_engine(std::nullopt));
  if (!store) {
    std::fprintf(stderr, "job driver: %s\n", store.error().c_str());
    return 1;
  }
  auto params = yelt::parse_json(argv[2]);
  if (!params) return 65;
  yelt::ConversionRequest request;
  request.input = (data / "input.obj").string();
  request.output = "out";
  request.to = "glb";
  request.format = "obj";
  request.params = *params;
  if (auto job = yelt::submit_job(**store, request); !job) {
    std::fprintf(stderr, "job driver: %s\n", job.error().c_str());
    return 1;
  }
  for (;;) ::pause();
}
