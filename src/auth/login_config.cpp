/*
 * Builds the fixed sign-in description for the page, derives and opens the registration page from
 * the identity-server setting, and refuses development sign-in.
 */
#include "auth/login_config.h"

#include "auth/auth_errors.h"
#include "auth/auth_settings.h"
#include "auth/auth_state.h"
#include "auth/browser_login.h"

namespace yelt {
namespace {

void trim_trailing_slashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

}  // namespace

json auth_config(const AuthState& state) {
  return json{{"enabled", true},
              {"broker_url", state.broker_url},
              {"redirect_uri", redirect_uri_setting()},
              {"mode", "authorization_code_pkce"},
              {"desktop_callback", "loopback_one_time_handoff"},
              {"session_mode", "opaque_server_session"},
              {"refresh_path", "/desktop/session/refresh"},
              {"revoke_path", "/desktop/session/revoke"}};
}

std::string registration_page_url(std::string_view base) {
  std::string url(base);
  trim_trailing_slashes(url);
  static constexpr std::string_view kSign = "/sign";
  if (url.size() >= kSign.size() && url.compare(url.size() - kSign.size(), kSign.size(), kSign) == 0) {
    url.resize(url.size() - kSign.size());
  }
  trim_trailing_slashes(url);
  return url + "/maxkey/#/passport/register";
}

Result<json> start_registration() {
  const std::string url = registration_page_url(identity_server_setting());
  // A failure to open the browser returns its error and no JSON.
  YELT_TRY_STATUS(open_in_browser(url));
  return json{{"started", true}, {"url", url}};
}

// The arguments are ignored and the state is not touched.
Result<AuthStatus> auth_dev_login(std::string_view /*subject_id*/, AuthState& /*state*/) {
  return fail(kDevLoginDisabled);
}

}  // namespace yelt
