// Which names a browser may use for the service. Any web page can make a
// name of its own resolve to 127.0.0.1 (DNS rebinding) and then read the
// service's pages as its own; the browser still says which name it used.
#pragma once

namespace httplib {
struct Request;
}

namespace yelt::login_service {

// True when the request's one Host header is 127.0.0.1 or localhost with the
// port the connection came in on.
bool addressed_to_this_service(const httplib::Request& request);

// False when the request carries an Origin that is not this service's own
// ("http://127.0.0.1:<port>" or "http://localhost:<port>"); true without one.
bool origin_absent_or_this_service(const httplib::Request& request);

}  // namespace yelt::login_service
