// Which names a browser may use for the service. Any web page can make a
// name of its own resolve to 127.0.0.1 (DNS rebinding) and then read the
// service's pages as its own; the browser still says which name it used.
#pragma once

#include <string>

namespace httplib {
struct Request;
}

namespace yelt::login_service {

// True when the request's one Host header is 127.0.0.1 or localhost with the
// port the connection came in on.
bool addressed_to_this_service(const httplib::Request& request);

// The one origin the service's pages are served under,
// "http://127.0.0.1:<port>": the service listens on that address alone, while
// the name localhost may lead a browser to another user's listener on [::1].
std::string page_origin(const httplib::Request& request);

// True when the request's one Host header names the page origin exactly.
bool addressed_as_page_origin(const httplib::Request& request);

// False when the request carries an Origin other than the page origin; true
// without one.
bool origin_absent_or_this_service(const httplib::Request& request);

}  // namespace yelt::login_service
