/*
 * Validates the query of a desktop sign-in and builds the redirects back to its loopback callback.
 * read_desktop_login_request requires state, redirect_uri, code_challenge and
 * code_challenge_method exactly once each. It then checks the state, the callback address, the
 * method and the challenge, in that order, and keeps the callback port. Both redirect builders
 * append percent-encoded values to the validated redirect_uri and end with the state.
 */
#include "desktop_login_request.h"

#include <regex>

#include "auth/browser_login.h"

namespace yelt::login_service {
namespace {

// Longer values are not a desktop's; the limit keeps pages and rows small.
constexpr size_t kMaxStateBytes = 512;

// A parameter given twice fails rather than taking either value.
Result<std::string> single(const std::multimap<std::string, std::string>& params, const std::string& name) {
  const auto count = params.count(name);
  if (count == 0) return fail("missing " + name);
  if (count > 1) return fail(name + " given more than once");
  return params.find(name)->second;
}

// RFC 7636 allows these characters in a verifier; the state is held to the same.
bool unreserved_text(const std::string& text) {
  static const std::regex kUnreserved("[A-Za-z0-9._~-]+");
  return std::regex_match(text, kUnreserved);
}

// The port of a loopback callback address; 0 for any other address.
uint16_t loopback_callback_port(const std::string& uri) {
  static const std::regex kCallback("http://127\\.0\\.0\\.1:([1-9][0-9]{0,4})/callback");
  std::smatch m;
  if (!std::regex_match(uri, m, kCallback)) return 0;
  const int port = std::stoi(m[1]);
  return port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

}  // namespace

Result<DesktopLoginRequest> read_desktop_login_request(const std::multimap<std::string, std::string>& params) {
  DesktopLoginRequest request;
  YELT_TRY(request.state, single(params, "state"));
  YELT_TRY(request.redirect_uri, single(params, "redirect_uri"));
  YELT_TRY(request.code_challenge, single(params, "code_challenge"));
  YELT_TRY(const std::string method, single(params, "code_challenge_method"));
  // The size is checked before the regex; an empty state fails because the pattern needs at least
  // one character.
  if (request.state.size() > kMaxStateBytes || !unreserved_text(request.state)) return fail("invalid state");
  request.callback_port = loopback_callback_port(request.redirect_uri);
  // 0 can only mean failure, since the pattern needs a first port digit from 1 to 9.
  if (request.callback_port == 0) return fail("redirect_uri is not a loopback callback");
  if (method != "S256") return fail("code_challenge_method must be S256");
  // base64url of a SHA-256 digest, without padding.
  static const std::regex kChallenge("[A-Za-z0-9_-]{43}");
  // 43 characters because 32 digest bytes are 256 bits, and 256 / 6 rounds up to 43 base64url
  // characters.
  if (!std::regex_match(request.code_challenge, kChallenge)) return fail("invalid code_challenge");
  return request;
}

std::string handoff_redirect(const DesktopLoginRequest& request, const std::string& handoff) {
  // redirect_uri is used as is; its pattern allows no query, so '?' starts one.
  return request.redirect_uri + "?handoff=" + percent_encode_strict(handoff) +
         "&state=" + percent_encode_strict(request.state);
}

std::string refusal_redirect(const DesktopLoginRequest& request, const std::string& error,
                             const std::string& description) {
  return request.redirect_uri + "?error=" + percent_encode_strict(error) +
         "&error_description=" + percent_encode_strict(description) + "&state=" + percent_encode_strict(request.state);
}

}  // namespace yelt::login_service
