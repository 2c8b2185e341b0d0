#include "service_routes.h"

#include <httplib.h>

#include "common/clock.h"
#include "common/json_io.h"
#include "common/operational_log.h"
#include "auth/browser_login.h"
#include "confirmation_page.h"
#include "json_body.h"
#include "loopback_origin.h"
#include "oidc_relying_party.h"
#include "peer_owner.h"

namespace yelt::login_service {
namespace {

void json_error(httplib::Response& res, int status, const std::string& code, const std::string& description) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(to_json_text(json{{"error", code}, {"error_description", description}}), "application/json");
}

void session_answer(httplib::Response& res, const IssuedSession& issued) {
  json answer = {{"subject_id", issued.identity.subject_id},
                 {"expires_in", kSessionAnswerSeconds},
                 {"refresh_token", issued.refresh_token}};
  if (issued.identity.username) answer["username"] = *issued.identity.username;
  if (issued.identity.display_name) answer["display_name"] = *issued.identity.display_name;
  if (issued.identity.email) answer["email"] = *issued.identity.email;
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(to_json_text(answer), "application/json");
}

void html_page(httplib::Response& res, const std::string& page) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  // The address of the page holds the desktop's state: it goes to no other
  // site. Within the service the browser then sends the page's origin with
  // the form, which tells our page from another site's; under no-referrer it
  // would send "null", as any page of another site can make it do.
  res.set_header("Referrer-Policy", "same-origin");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", "default-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  res.set_content(page, "text/html; charset=utf-8");
}

void redirect(httplib::Response& res, const std::string& location) {
  res.status = 303;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Location", location);
}

void internal_error(httplib::Response& res, const std::string& what, const std::string& reason) {
  log_line("yelt-login-service: " + what + ": " + reason);
  json_error(res, 500, "server_error", what);
}

constexpr std::string_view kConfirmPurpose = "confirm";
constexpr std::string_view kProviderPurpose = "provider";

std::optional<std::string> single_param(const httplib::Request& req, const char* name) {
  if (req.params.count(name) != 1) return std::nullopt;
  return req.params.find(name)->second;
}

// What one sign-in sends the provider: its value as the state, and a nonce
// and PKCE verifier made from it that only this process can make again.
ProviderRequest provider_request(const ServiceParts& parts, const std::string& value, const StartedSignIn& sign_in) {
  return ProviderRequest{value, parts.signer.secret_of("nonce", sign_in), parts.signer.secret_of("verifier", sign_in)};
}

// A start keeps nothing: the waiting sign-in travels in a signed value, as
// the key of the confirmation form or as the state sent to the provider.
void start_sign_in(ServiceParts& parts, const httplib::Request& req, httplib::Response& res) {
  auto request = read_desktop_login_request(req.params);
  if (!request) return json_error(res, 400, "invalid_request", request.error());
  const StartedSignIn sign_in = new_sign_in(std::move(*request), unix_now());
  if (parts.local_user) {
    // Opened as localhost: the page is served only under the origin its form is trusted from.
    if (!addressed_as_page_origin(req)) return redirect(res, page_origin(req) + req.target);
    return html_page(res, confirmation_page(*parts.local_user, parts.signer.sign(kConfirmPurpose, sign_in)));
  }
  const std::string value = parts.signer.sign(kProviderPurpose, sign_in);
  redirect(res, parts.organisation->authorization_url(provider_request(parts, value, sign_in)));
}

// The provider sends the browser back here with the code of a sign-in. A
// failure of a known sign-in sends the browser back to the desktop that
// waits for it, so its window can say why at once. Nothing is kept: the
// provider redeems a code once, and anyone may send a value back here.
void provider_callback(ServiceParts& parts, const httplib::Request& req, httplib::Response& res) {
  const auto value = single_param(req, "state");
  if (!value) return json_error(res, 400, "invalid_request", "missing state");
  const auto sign_in = parts.signer.open(kProviderPurpose, *value, unix_now());
  if (!sign_in) return json_error(res, 400, "invalid_request", "unknown or expired sign-in");
  if (req.has_param("error")) {
    return redirect(res, refusal_redirect(sign_in->request, "access_denied", "the provider did not sign anyone in"));
  }
  const auto code = single_param(req, "code");
  if (!code) return json_error(res, 400, "invalid_request", "missing code");
  auto identity = parts.organisation->redeem(*code, provider_request(parts, *value, *sign_in));
  if (!identity) {
    log_line("yelt-login-service: sign-in refused: " + identity.error());
    return redirect(res, refusal_redirect(sign_in->request, "access_denied",
                                          "the provider's answer does not prove who signed in"));
  }
  auto handoff = parts.store.issue_handoff(
      HandoffBinding{sign_in->request.state, sign_in->request.code_challenge, std::move(*identity)});
  if (!handoff) return internal_error(res, "cannot record the handoff", handoff.error());
  redirect(res, handoff_redirect(sign_in->request, *handoff));
}

void confirm_sign_in(ServiceParts& parts, const httplib::Request& req, httplib::Response& res) {
  // The provider says who signs in; nobody confirms on this computer.
  if (!parts.local_user) return json_error(res, 404, "not_found", "no such path");
  const auto value = single_param(req, "sign_in");
  if (!value) return json_error(res, 400, "invalid_request", "missing sign_in");
  const auto sign_in = parts.signer.open(kConfirmPurpose, *value, unix_now());
  if (!sign_in) return json_error(res, 400, "invalid_request", "unknown or expired sign-in");
  // A page of ours can be opened with another user's loopback address: the
  // handoff goes only to a desktop of the user who confirms.
  if (!loopback_listener_of_this_user(sign_in->request.callback_port)) {
    return json_error(res, 403, "access_denied", "the address waiting for this sign-in is not this user's");
  }
  // The desktop that waits (checked above to be this user's) hears one
  // answer per sign-in. Only the person's own connections get this far, so
  // only they add to what is kept.
  if (!parts.used.use(*sign_in, unix_now())) return json_error(res, 400, "invalid_request", "unknown or expired sign-in");
  // From here a refusal reaches the desktop as a decline does, so its window
  // says why at once. A page of another site posts with its own origin, or
  // "null"; only our page's origin, or none, may confirm.
  if (!origin_absent_or_this_service(req)) {
    return redirect(res, refusal_redirect(sign_in->request, "access_denied", "the confirmation comes from another site"));
  }
  if (req.has_param("decline")) {
    return redirect(res, refusal_redirect(sign_in->request, "access_denied", "the person declined the sign-in"));
  }
  auto handoff = parts.store.issue_handoff(
      HandoffBinding{sign_in->request.state, sign_in->request.code_challenge, *parts.local_user});
  if (!handoff) return internal_error(res, "cannot record the handoff", handoff.error());
  redirect(res, handoff_redirect(sign_in->request, *handoff));
}

// In local mode the sign-ins and sessions belong to the user that runs the
// service, and the loopback port is open to every local user: another
// user's connection may hold a handoff, a token or a sign-in's key of ours
// (a callback port taken after the confirmation), but must not use it, nor
// end anything. Refused from the head, before the body is read.
std::optional<std::string> refusal_for_other_users(const std::string& path) {
  if (path == kConfirmPath) return "only the user signed in to this computer can confirm";
  if (path.rfind("/desktop/session/", 0) == 0) return "only the user signed in to this computer can use its sessions";
  return std::nullopt;
}

void exchange(ServiceParts& parts, const httplib::Request& req, httplib::Response& res) {
  auto body = read_text_members(req, {"code_verifier", "handoff", "state"});
  if (!body) return json_error(res, 400, "invalid_request", body.error());
  auto issued = parts.store.exchange((*body)["handoff"], (*body)["state"], (*body)["code_verifier"]);
  if (!issued) return internal_error(res, "cannot exchange the handoff", issued.error());
  if (!*issued) return json_error(res, 400, "invalid_grant", "unknown, used or expired handoff, or a wrong state or verifier");
  session_answer(res, **issued);
}

void refresh(ServiceParts& parts, const httplib::Request& req, httplib::Response& res) {
  auto body = read_text_members(req, {"refresh_token"});
  if (!body) return json_error(res, 400, "invalid_request", body.error());
  auto issued = parts.store.refresh((*body)["refresh_token"]);
  if (!issued) return internal_error(res, "cannot refresh the session", issued.error());
  if (!*issued) return json_error(res, 401, "invalid_grant", "unknown, expired or revoked refresh token");
  session_answer(res, **issued);
}

void revoke(ServiceParts& parts, const httplib::Request& req, httplib::Response& res) {
  auto body = read_text_members(req, {"refresh_token"});
  if (!body) return json_error(res, 400, "invalid_request", body.error());
  auto revoked = parts.store.revoke((*body)["refresh_token"]);
  if (!revoked) return internal_error(res, "cannot revoke the session", revoked.error());
  // As RFC 7009: a token that is no longer valid is revoked all the same.
  res.status = 200;
  res.set_content(to_json_text(json{{"revoked", true}}), "application/json");
}

}  // namespace

void install_routes(httplib::Server& server, ServiceParts& parts) {
  server.set_payload_max_length(kMaxBodyBytes);
  // In local mode the pages name the person and confirm as them: only the
  // service's own loopback names may reach them (behind an organisation's
  // proxy the browser uses the proxy's name), and only the person's own
  // connections the confirmation and the sessions. This runs on the head,
  // before the library reads a body.
  if (parts.local_user) {
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (!addressed_to_this_service(req)) {
        json_error(res, 421, "misdirected_request", "the request names another host");
        return httplib::Server::HandlerResponse::Handled;
      }
      const auto refusal = refusal_for_other_users(req.path);
      if (refusal && !request_from_this_user(req)) {
        json_error(res, 403, "access_denied", *refusal);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  server.Get("/desktop/login/start",
             [&parts](const httplib::Request& req, httplib::Response& res) { start_sign_in(parts, req, res); });
  server.Get("/loginCallback", [&parts](const httplib::Request& req, httplib::Response& res) {
    if (!parts.organisation) return json_error(res, 404, "not_found", "no such path");
    provider_callback(parts, req, res);
  });
  server.Post(kConfirmPath,
              [&parts](const httplib::Request& req, httplib::Response& res) { confirm_sign_in(parts, req, res); });
  server.Post("/desktop/session/exchange",
              [&parts](const httplib::Request& req, httplib::Response& res) { exchange(parts, req, res); });
  server.Post("/desktop/session/refresh",
              [&parts](const httplib::Request& req, httplib::Response& res) { refresh(parts, req, res); });
  server.Post("/desktop/session/revoke",
              [&parts](const httplib::Request& req, httplib::Response& res) { revoke(parts, req, res); });
  // The library's own refusals (unknown path, oversized body) get the same short JSON.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const bool too_large = res.status == 413;
    const bool unknown = res.status == 404;
    json_error(res, res.status, too_large ? "payload_too_large" : unknown ? "not_found" : "invalid_request",
               too_large ? "the body is too large" : unknown ? "no such path" : "the request was refused");
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    log_line("yelt-login-service: " + req.method + " " + req.path + " " + std::to_string(res.status));
  });
}

}  // namespace yelt::login_service
