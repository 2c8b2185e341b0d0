/*
 * Runs the relying-party side of an OpenID authorization code sign-in. discover fetches the
 * provider's discovery document under the configured issuer, checks that it names that same
 * issuer, takes the three endpoints it needs and loads the signing keys once. authorization_url
 * then builds the browser's address from a ProviderRequest. Later, redeem posts the returned code
 * with the same verifier and checks the ID token against the cached keys, which current_keys
 * guards with a mutex.
 */
#include "oidc_relying_party.h"

#include "auth/browser_login.h"
#include "common/clock.h"
#include "id_token_check.h"
#include "provider_http.h"

namespace yelt::login_service {
namespace {

// Only a non-empty string counts; a missing member or a number fails with the member's name in the
// reason.
Result<std::string> endpoint(const json& discovery, const char* name) {
  const auto found = discovery.find(name);
  if (found == discovery.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    return fail(std::string("the provider's discovery document has no ") + name);
  }
  return found->get<std::string>();
}

// The provider's own addresses: on the issuer's scheme, so that an https
// issuer cannot send its keys or the client secret through plain http.
Result<std::string> provider_endpoint(const json& discovery, const char* name, const std::string& scheme) {
  YELT_TRY(std::string url, endpoint(discovery, name));
  if (url_scheme(url) != scheme) {
    return fail(std::string("the provider's ") + name + " is not an " + scheme + " address: " + url);
  }
  if (auto allowed = check_provider_address(url); !allowed) return std::move(allowed).take_error();
  return url;
}

}  // namespace

Result<std::unique_ptr<OidcRelyingParty>> OidcRelyingParty::discover(OidcSettings settings) {
  if (auto allowed = check_provider_address(settings.issuer); !allowed) return std::move(allowed).take_error();
  const std::string scheme = url_scheme(settings.issuer);
  std::string issuer = settings.issuer;
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  YELT_TRY(const json discovery, provider_get_json(issuer + "/.well-known/openid-configuration"));
  YELT_TRY(const std::string announced, endpoint(discovery, "issuer"));
  // The match is character for character, and the configured issuer is also what the ID token's
  // iss is later held to.
  if (announced != settings.issuer) return fail("the provider calls itself " + announced + ", not " + settings.issuer);
  std::unique_ptr<OidcRelyingParty> party(new OidcRelyingParty());
  // The constructor is private, so only discover makes a party, filling its private fields
  // straight from YELT_TRY.
  YELT_TRY(party->authorization_endpoint_, provider_endpoint(discovery, "authorization_endpoint", scheme));
  YELT_TRY(party->token_endpoint_, provider_endpoint(discovery, "token_endpoint", scheme));
  YELT_TRY(party->jwks_uri_, provider_endpoint(discovery, "jwks_uri", scheme));
  party->settings_ = std::move(settings);
  // Reading the keys here makes a provider whose key set cannot be fetched fail at start-up rather
  // than at the first sign-in.
  if (auto keys = party->current_keys(true); !keys) return std::move(keys).take_error();
  return party;
}

std::string OidcRelyingParty::authorization_url(const ProviderRequest& request) const {
  // An authorization endpoint that already carries a query gets the parameters appended after '&'.
  const char separator = authorization_endpoint_.find('?') == std::string::npos ? '?' : '&';
  // Only the challenge travels here; the verifier stays in the ProviderRequest until redeem sends
  // it to the token endpoint.
  return authorization_endpoint_ + separator + "response_type=code&client_id=" +
         percent_encode_strict(settings_.client_id) + "&redirect_uri=" + percent_encode_strict(settings_.redirect_uri()) +
         "&scope=openid%20profile%20email&state=" + percent_encode_strict(request.state) +
         "&nonce=" + percent_encode_strict(request.nonce) +
         "&code_challenge=" + percent_encode_strict(pkce_challenge(request.verifier)) + "&code_challenge_method=S256";
}

Result<json> OidcRelyingParty::current_keys(bool reload) {
  std::lock_guard lock(keys_mutex_);
  // The lock is held across the fetch, so concurrent reloads run one after another, and a copy is
  // returned so callers never see keys_ change under them.
  if (reload || keys_.is_null()) {
    YELT_TRY(json keys, provider_get_json(jwks_uri_));
    keys_ = std::move(keys);
  }
  return keys_;
}

Result<Identity> OidcRelyingParty::redeem(const std::string& code, const ProviderRequest& request) {
  YELT_TRY(const json tokens, provider_post_form(token_endpoint_,
                                                  {{"grant_type", "authorization_code"},
                                                   {"code", code},
                                                   {"redirect_uri", settings_.redirect_uri()},
                                                   {"code_verifier", request.verifier}},
                                                  BasicCredentials{settings_.client_id, settings_.client_secret}));
  const auto id_token = tokens.find("id_token");
  if (id_token == tokens.end() || !id_token->is_string()) return fail("the provider answered no ID token");
  const IdTokenExpectations expected{settings_.issuer, settings_.client_id, request.nonce, unix_now()};
  YELT_TRY(const json keys, current_keys(false));
  auto identity = check_id_token(*id_token, keys, expected);
  if (identity) return identity;
  // The provider may have rolled its keys since they were read: read them once more.
  YELT_TRY(const json fresh, current_keys(true));
  return check_id_token(*id_token, fresh, expected);
}

}  // namespace yelt::login_service
