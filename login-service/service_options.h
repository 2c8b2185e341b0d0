// The command line of yelt-login-service. It carries no secret: the
// organisation's client secret is read from a file that the options name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace yelt::login_service {

struct ServiceOptions {
  uint16_t port = 0;  // 0: a free port, announced on standard output
  std::optional<std::string> oidc_config;  // organisation mode: the provider's settings file
  std::optional<std::string> state_dir;    // else $XDG_STATE_HOME/yelt-login-service
  bool help = false;                       // --help: print kUsage and do nothing else
};

inline constexpr const char* kUsage =
    "usage: yelt-login-service [--port N] [--state-dir DIR] [--oidc-config FILE] [--help]\n"
    "Serves the desktop's sign-in on http://127.0.0.1 only. Without --oidc-config the person signed in to this\n"
    "computer is the account; with it, the organisation's OpenID provider named in FILE signs people in.\n";

Result<ServiceOptions> parse_service_options(int argc, char** argv);

}  // namespace yelt::login_service
