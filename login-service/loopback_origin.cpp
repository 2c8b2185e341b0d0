/*
 * Checks a request's Host and Origin headers against the names the service answers to, each built
 * from the port the connection arrived on; every check refuses a header given more than once.
 */
#include "loopback_origin.h"

#include <httplib.h>

#include <string>

#include "common/ascii_text.h"

namespace yelt::login_service {
namespace {

std::string port_suffix(const httplib::Request& request) { return ":" + std::to_string(request.local_port); }

}  // namespace

bool addressed_to_this_service(const httplib::Request& request) {
  if (request.get_header_value_count("Host") != 1) return false;
  const std::string name = ascii_lower(request.get_header_value("Host"));
  return name == "127.0.0.1" + port_suffix(request) || name == "localhost" + port_suffix(request);
}

std::string page_origin(const httplib::Request& request) { return "http://127.0.0.1" + port_suffix(request); }

bool addressed_as_page_origin(const httplib::Request& request) {
  return request.get_header_value_count("Host") == 1 &&
         request.get_header_value("Host") == page_origin(request).substr(std::string_view("http://").size());
}

bool origin_absent_or_this_service(const httplib::Request& request) {
  const size_t count = request.get_header_value_count("Origin");
  if (count == 0) return true;
  // Two Origin headers are refused even when both match.
  return count == 1 && request.get_header_value("Origin") == page_origin(request);
}

}  // namespace yelt::login_service
