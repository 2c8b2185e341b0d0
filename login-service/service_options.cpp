/*
 * Reads `argv` in pairs: `--help` stands alone, and every other flag takes the next argument as
 * its value, so a repeated flag keeps its last value.
 */
#include "service_options.h"

#include <charconv>
#include <string_view>

namespace yelt::login_service {

Result<ServiceOptions> parse_service_options(int argc, char** argv) {
  ServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help") {
      options.help = true;
      continue;
    }
    // This check runs before the flag is recognised, so an unknown flag given last reports "needs
    // a value" rather than "unknown option".
    if (i + 1 >= argc) return fail(std::string(flag) + " needs a value");
    const std::string_view value = argv[++i];
    if (flag == "--port") {
      unsigned port = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      // Rejects "", "80x", "-1" and "70000". The end check catches trailing text, and the range
      // check catches values above 16 bits.
      if (ec != std::errc() || end != value.data() + value.size() || port > 65535) return fail("invalid --port");
      options.port = static_cast<uint16_t>(port);
    } else if (flag == "--oidc-config") {
      options.oidc_config = std::string(value);
    } else if (flag == "--state-dir") {
      options.state_dir = std::string(value);
    } else {
      return fail("unknown option " + std::string(flag));
    }
  }
  return options;
}

}  // namespace yelt::login_service
