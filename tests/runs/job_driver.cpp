// A host in a process of its own, for the tests of how engines end with it:
// opens a job store in the data folder given as the first argument, submits
// one glb job with the JSON params of the second argument, then waits until a
// signal ends it. With "exit-path" as a third argument it ends on SIGTERM,
// SIGHUP or SIGINT the way the desktop does: the engines are killed through
// the exit handling, and once the job thread has ended the driver exits 0.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "common/json_io.h"
#include "jobs/runs/engine_program.h"
#include "jobs/runs/job_submission.h"
#include "jobs/runs/running_engines.h"
#include "jobs/store/job_store.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 64;
  const bool exit_path = argc == 4 && std::string_view(argv[3]) == "exit-path";
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&exit_signals, s);
  // Blocked before any thread starts, so only sigwait below receives them.
  if (exit_path) ::pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);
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
  if (!exit_path) {
    for (;;) ::pause();
  }
  int received = 0;
  ::sigwait(&exit_signals, &received);
  yelt::kill_running_engines(**store);
  for (;;) {
    {
      auto threads = (*store)->cancel_registry->entries.lock();
      if (threads && (*threads)->empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
