#include "platform/desktop_opener.h"

#include <thread>

namespace yelt {

Result<ExitStatus> open_with_desktop(const std::string& target, std::chrono::milliseconds wait) {
  SpawnOptions options;
  options.program = "xdg-open";
  options.args = {target};
  YELT_TRY(auto child, ChildProcess::spawn(options));
  if (auto status = child.wait_for(wait)) return *status;
  std::thread([c = std::move(child)]() mutable { c.wait(); }).detach();
  return ExitStatus{0, std::nullopt};
}

}  // namespace yelt
