#include "loopback_origin.h"

#include <httplib.h>

#include <string>

#include "common/ascii_text.h"

namespace yelt::login_service {
namespace {

bool names_this_service(const std::string& authority, int port) {
  const std::string name = ascii_lower(authority);
  const std::string suffix = ":" + std::to_string(port);
  return name == "127.0.0.1" + suffix || name == "localhost" + suffix;
}

}  // namespace

bool addressed_to_this_service(const httplib::Request& request) {
  if (request.get_header_value_count("Host") != 1) return false;
  return names_this_service(request.get_header_value("Host"), request.local_port);
}

bool origin_absent_or_this_service(const httplib::Request& request) {
  const size_t count = request.get_header_value_count("Origin");
  if (count == 0) return true;
  if (count > 1) return false;
  const std::string origin = request.get_header_value("Origin");
  constexpr std::string_view kScheme = "http://";
  return origin.rfind(kScheme, 0) == 0 && names_this_service(origin.substr(kScheme.size()), request.local_port);
}

}  // namespace yelt::login_service
