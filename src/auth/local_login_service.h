// The login service installed beside the program: started the first time the
// account needs it, on a loopback port it picks itself, and ended with the
// program however the program ends.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/child_process.h"

namespace yelt {

// A service that does not say where it listens within this time is taken
// for one that cannot start.
inline constexpr std::chrono::milliseconds kLocalServiceStartTimeout{30000};

class LocalLoginService {
 public:
  explicit LocalLoginService(std::string program,
                             std::chrono::milliseconds start_timeout = kLocalServiceStartTimeout);
  LocalLoginService(const LocalLoginService&) = delete;
  LocalLoginService& operator=(const LocalLoginService&) = delete;

  // The running service's base URL; starts the service when it is not
  // running (never started, or ended since).
  Result<std::string> base_url();

 private:
  Result<std::string> start();

  const std::string program_;
  const std::chrono::milliseconds start_timeout_;
  std::mutex mutex_;
  std::optional<ChildProcess> child_;
  std::string url_;
};

// yelt-login-service beside the running program, when it is installed there.
std::optional<std::string> login_service_beside_program();

}  // namespace yelt
