/*
 * Runs the desktop's xdg-open and xdg-mime tools as direct child processes. One launches a target
 * within a bounded wait; the other asks which program handles a link scheme.
 */
#include "platform/desktop_opener.h"

#include <thread>

namespace yelt {

Result<ExitStatus> open_with_desktop(const std::string& target, std::chrono::milliseconds wait) {
  SpawnOptions options;
  options.program = "xdg-open";
  options.args = {target};
  YELT_TRY(auto child, ChildProcess::spawn(options));
  if (auto status = child.wait_for(wait)) return *status;
  // A child still running is moved into a detached thread that waits on it, so it is reaped later.
  // The caller is told it succeeded.
  std::thread([c = std::move(child)]() mutable { c.wait(); }).detach();
  return ExitStatus{0, std::nullopt};
}

bool desktop_handles_scheme(const std::string& scheme) {
  SpawnOptions options;
  options.program = "xdg-mime";
  options.args = {"query", "default", "x-scheme-handler/" + scheme};
  options.stdout_mode = ChildOutput::kCapture;
  auto run = run_and_capture(options, std::chrono::seconds(10));
  if (!run || run->timed_out || !run->status.success()) return false;
  return run->stdout_text.find_first_not_of(" \t\r\n") != std::string::npos;
}

}  // namespace yelt
