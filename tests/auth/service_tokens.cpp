/*
 * Obtains a real refresh token from the login service by walking the browser sign-in by hand,
 * outside the desktop's own sign-in code. issued_refresh_token opens a loopback listener of this
 * user, starts a sign-in with a fresh state, a redirect to that listener and a PKCE challenge,
 * confirms the page, takes the handoff from the redirect's location and exchanges it with the
 * verifier and state. refresh_status sends a token to the refresh endpoint and returns only the
 * status.
 */
#include "auth/service_tokens.h"

#include <gtest/gtest.h>

#include "auth/browser_login.h"
#include "common/json_io.h"
#include "login_service/service_browser.h"
#include "platform/loopback_listener.h"

namespace yelt::testing {

std::string issued_refresh_token(int port) {
  // The service hands the sign-in only to a listener of this user.
  auto listener = LoopbackListener::open();
  if (!listener) {
    ADD_FAILURE() << listener.error();
    return {};
  }
  const std::string state = random_url_token("state");
  const std::string verifier = random_url_token("verifier");
  const std::string redirect = "http://127.0.0.1:" + std::to_string(*listener->port()) + "/callback";
  const ServiceAnswer page = service_get(port, sign_in_start(state, redirect, pkce_challenge(verifier)));
  // The redirect is never followed: its Location already carries the handoff, and
  // callback_query_parameters reads a request line, so the location is wrapped as one.
  const ServiceAnswer confirmed = confirm(port, confirmation_key(page.body));
  const auto params = callback_query_parameters("GET " + confirmed.location + " HTTP/1.1");
  if (!params.count("handoff")) {
    ADD_FAILURE() << "no handoff: " << confirmed.status << " " << confirmed.body;
    return {};
  }
  const ServiceAnswer exchanged = service_post(
      port, "/desktop/session/exchange",
      to_json_text(json{{"code_verifier", verifier}, {"handoff", params.at("handoff")}, {"state", state}}));
  auto body = parse_json(exchanged.body);
  if (exchanged.status != 200 || !body) {
    ADD_FAILURE() << "exchange: " << exchanged.status;
    return {};
  }
  // An answer of 200 without a refresh_token key still yields an empty string, with no test
  // failure.
  return body->value("refresh_token", "");
}

int refresh_status(int port, const std::string& token) {
  return service_post(port, "/desktop/session/refresh", to_json_text(json{{"refresh_token", token}})).status;
}

}  // namespace yelt::testing
