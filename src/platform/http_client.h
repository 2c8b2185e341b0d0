// A blocking HTTP/1.1 client on libcurl: a new handle per request, a total
// time-out, the system's CA store, proxies from the environment (never for
// loopback hosts), redirects not followed.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/result.h"

namespace yelt {

inline constexpr std::chrono::milliseconds kHttpTotalTimeout{30000};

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

// True for hosts that name this machine's loopback interface.
bool is_loopback_host(std::string_view host);

}  // namespace yelt
