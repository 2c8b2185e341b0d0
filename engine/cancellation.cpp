#include "cancellation.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace yelt::engine {
namespace {

// Long enough for a run that polls to end in order, short enough that every
// run ends within a second of the signal.
constexpr auto kStopGrace = std::chrono::milliseconds(500);

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");
int g_wake_fd = -1;

struct Cleanups {
  std::mutex mutex;
  unsigned long next = 0;
  std::map<unsigned long, std::function<void()>> actions;
};

// Never destroyed: the watchdog may still use it while the process exits.
Cleanups& cleanups() {
  static Cleanups* all = new Cleanups;
  return *all;
}

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  g_stop.store(true);
  if (g_wake_fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_wake_fd, &byte, 1);
  }
  errno = saved;
}

void watch_for_stop(int read_fd) {
  char byte;
  while (read(read_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  std::this_thread::sleep_for(kStopGrace);
  Cleanups& all = cleanups();
  std::lock_guard lock(all.mutex);
  // Newest first: a result record is written after the output it speaks of is gone.
  for (auto it = all.actions.rbegin(); it != all.actions.rend(); ++it) it->second();
  _exit(kExitStopped);
}

}  // namespace

void install_stop_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      // Only the writing end is written from the handler; the watchdog blocks on reading.
      fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
      g_wake_fd = fds[1];
      std::thread(watch_for_stop, fds[0]).detach();
    }
  });
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
}

bool stop_requested() { return g_stop.load(); }

ForcedStopCleanup::ForcedStopCleanup(std::function<void()> cleanup) {
  Cleanups& all = cleanups();
  std::lock_guard lock(all.mutex);
  id_ = all.next++;
  all.actions.emplace(id_, std::move(cleanup));
}

ForcedStopCleanup::~ForcedStopCleanup() {
  Cleanups& all = cleanups();
  std::lock_guard lock(all.mutex);
  all.actions.erase(id_);
}

}  // namespace yelt::engine
