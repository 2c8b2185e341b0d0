/*
 * Builds login-service request URLs from the broker base and sends each request as a JSON POST,
 * then turns a response body into JSON for the callers that read the session answer.
 */
#include "auth/login_service.h"

namespace yelt {
namespace {

Result<HttpResponse> post_json(const std::string& broker_url, std::string_view path, const json& body) {
  return http_post(login_service_url(broker_url, path), "application/json", to_json_text(body));
}

}  // namespace

std::string login_service_url(std::string_view broker_url, std::string_view path) {
  while (!broker_url.empty() && broker_url.back() == '/') broker_url.remove_suffix(1);
  return std::string(broker_url) + std::string(path);
}

Result<HttpResponse> request_session_exchange(const std::string& broker_url, const std::string& handoff,
                                              const std::string& state, const std::string& code_verifier) {
  json body = {{"code_verifier", code_verifier}, {"handoff", handoff}, {"state", state}};
  return post_json(broker_url, "/desktop/session/exchange", body);
}

Result<HttpResponse> request_session_refresh(const std::string& broker_url, const std::string& refresh_token) {
  return post_json(broker_url, "/desktop/session/refresh", json{{"refresh_token", refresh_token}});
}

void request_session_revoke(const std::string& broker_url, const std::string& refresh_token) {
  (void)post_json(broker_url, "/desktop/session/revoke", json{{"refresh_token", refresh_token}});
}

Result<json> read_answer_json(const HttpResponse& response) {
  // A body the client could not read fails with the client's text before any parse is tried.
  if (response.body_error) return fail(*response.body_error);
  auto parsed = parse_json(response.body);
  if (!parsed) return fail("error decoding response body: " + parsed.error());
  return parsed;
}

}  // namespace yelt
