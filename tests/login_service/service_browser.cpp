#include "login_service/service_browser.h"

#include <httplib.h>

#include <regex>

#include "auth/browser_login.h"

namespace yelt::testing {
namespace {

// A request that gets no reply, such as a refused connection or a timeout, leaves status at 0 and
// every text empty. A reply that lacks a header gets an empty string for it.
ServiceAnswer answer_of(const httplib::Result& res) {
  ServiceAnswer answer;
  if (!res) return answer;
  answer.status = res->status;
  answer.body = res->body;
  answer.location = res->get_header_value("Location");
  answer.content_type = res->get_header_value("Content-Type");
  return answer;
}

}  // namespace

ServiceAnswer service_get(int port, const std::string& path_and_query) {
  httplib::Client client("127.0.0.1", port);
  // The path and query go out exactly as written, so values that sign_in_start already
  // percent-encoded, or escapes that a test sends on purpose, are not encoded a second time.
  client.set_url_encode(false);
  return answer_of(client.Get(path_and_query));
}

ServiceAnswer service_post(int port, const std::string& path, const std::string& body,
                           const std::string& content_type) {
  httplib::Client client("127.0.0.1", port);
  return answer_of(client.Post(path, body, content_type));
}

std::string sign_in_start(const std::string& state, const std::string& redirect_uri, const std::string& challenge,
                          const std::string& method) {
  // Every value except the method goes through percent_encode_strict; the method is appended as
  // given, so "S256" or "plain" reaches the service literally.
  return "/desktop/login/start?state=" + percent_encode_strict(state) +
         "&redirect_uri=" + percent_encode_strict(redirect_uri) +
         "&code_challenge=" + percent_encode_strict(challenge) + "&code_challenge_method=" + method;
}

std::string confirmation_key(const std::string& page) {
  std::smatch m;
  // Only this exact hidden-input markup matches; a page that carries the key in any other form
  // gives back an empty key.
  if (!std::regex_search(page, m, std::regex(R"re(<input type="hidden" name="sign_in" value="([^"]+)">)re"))) return {};
  return m[1];
}

std::string confirmation_form(const std::string& key) { return "sign_in=" + percent_encode_strict(key); }

ServiceAnswer confirm(int port, const std::string& key) {
  return service_post(port, "/desktop/login/confirm", confirmation_form(key), "application/x-www-form-urlencoded");
}

ServiceAnswer decline(int port, const std::string& key) {
  // Declining posts the same form to the same route as confirm, with decline=1 appended.
  return service_post(port, "/desktop/login/confirm", confirmation_form(key) + "&decline=1",
                      "application/x-www-form-urlencoded");
}

}  // namespace yelt::testing
