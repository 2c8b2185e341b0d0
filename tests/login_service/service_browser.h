// What a browser does with the service's pages: open the sign-in page, press
// its confirm button, follow the answers. Plain HTTP from the test process.
#pragma once

#include <string>

namespace yelt::testing {

struct ServiceAnswer {
  int status = 0;  // 0: no answer
  std::string body;
  std::string location;
  std::string content_type;
};

// GET of a path with its query (sent as written) on the service.
ServiceAnswer service_get(int port, const std::string& path_and_query);
// POST of a body with a content type.
ServiceAnswer service_post(int port, const std::string& path, const std::string& body,
                           const std::string& content_type = "application/json");

// The query of a sign-in start, each value percent-encoded.
std::string sign_in_start(const std::string& state, const std::string& redirect_uri, const std::string& challenge,
                          const std::string& method = "S256");

// The key of the waiting sign-in in a confirmation page; empty when there is none.
std::string confirmation_key(const std::string& page);
// The raw form body that the confirm button posts for `key`.
std::string confirmation_form(const std::string& key);
// Presses the confirm button of a page with `key`.
ServiceAnswer confirm(int port, const std::string& key);
// Presses its decline button.
ServiceAnswer decline(int port, const std::string& key);

}  // namespace yelt::testing
