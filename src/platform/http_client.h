// A blocking HTTP/1.1 client on libcurl: a new handle per request, a total
// time-out, http and https only, TLS checked against the system's CA store
// (certificate and host name), proxies from the environment (never for
// hosts that name this machine), redirects not followed, answers of at most
// 1 MiB. A request that reaches a socket of this machine (a loopback host
// however spelt, or plain http through any address) must reach one of this
// user's, judged by the socket actually connected (any address of this
// machine, IPv4 or IPv6), or nothing is sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/result.h"

namespace yelt {

inline constexpr std::chrono::milliseconds kHttpTotalTimeout{30000};
// A longer answer is cut off and reported as unreadable, so that a hostile
// service cannot fill the memory within the time-out.
inline constexpr size_t kHttpMaxBodyBytes = 1024 * 1024;

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the status and headers arrived but the body could not be read
  // in full; `body` then holds what came.
  std::optional<std::string> body_error;
};

// POSTs `body` with the given content type. Fails when the request cannot be
// sent or no response head arrives in time; the error is the client's text.
Result<HttpResponse> http_post(const std::string& url, const std::string& content_type, const std::string& body,
                               std::chrono::milliseconds timeout = kHttpTotalTimeout);

// Tests: check servers against the authorities in this PEM file instead of
// the system's bundle; the empty text undoes it.
void add_http_trust_for_testing(const std::string& ca_file);

// True for hosts that name this machine's loopback interface, in any case and
// as IPv4, IPv6 or IPv4-mapped literals, the unspecified address included.
bool is_loopback_host(std::string_view host);

}  // namespace yelt
