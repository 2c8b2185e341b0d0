// Stop requests: SIGTERM, SIGINT and SIGHUP set one flag that long work polls.
// Work that cannot poll (a library reading or closing a whole file) is cut
// short: once a stop is requested the run has a moment to end by itself;
// then the clean-ups registered with ForcedStopCleanup run and the process
// exits with kExitStopped.
#pragma once

#include <functional>

namespace yelt::engine {

// Exit codes of the engine program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;    // the input or the output failed
inline constexpr int kExitUsage = 2;     // bad command line or request
inline constexpr int kExitStopped = 3;   // stopped by a signal

void install_stop_handlers();
bool stop_requested();

// Runs `cleanup` if the process is ended by a stop it did not reach by itself
// in time; no longer once this is gone.
class ForcedStopCleanup {
 public:
  explicit ForcedStopCleanup(std::function<void()> cleanup);
  ~ForcedStopCleanup();
  ForcedStopCleanup(const ForcedStopCleanup&) = delete;
  ForcedStopCleanup& operator=(const ForcedStopCleanup&) = delete;

 private:
  unsigned long id_;
};

}  // namespace yelt::engine
