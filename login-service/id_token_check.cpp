#include "id_token_check.h"

#include <cjose/cjose.h>

#include <memory>
#include <set>

namespace yelt::login_service {
namespace {

// Clocks of two machines differ a little.
constexpr int64_t kClockLeewaySeconds = 60;

// Public-key algorithms only: a shared-secret or "none" signature proves nothing here.
const std::set<std::string> kAllowedAlgorithms = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                                  "PS512", "ES256", "ES384", "ES512"};

struct JwsRelease {
  void operator()(cjose_jws_t* jws) const { cjose_jws_release(jws); }
};
struct JwkRelease {
  void operator()(cjose_jwk_t* jwk) const { cjose_jwk_release(jwk); }
};
using JwsPtr = std::unique_ptr<cjose_jws_t, JwsRelease>;
using JwkPtr = std::unique_ptr<cjose_jwk_t, JwkRelease>;

// The member as text; empty when it is missing or not a string.
std::string text_member(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool signed_by_one_of(cjose_jws_t* jws, const json& jwks, const std::string& kid, const std::string& alg) {
  const auto keys = jwks.find("keys");
  if (keys == jwks.end() || !keys->is_array()) return false;
  for (const auto& key : *keys) {
    if (!key.is_object()) continue;
    if (!kid.empty() && text_member(key, "kid") != kid) continue;
    if (key.contains("use") && text_member(key, "use") != "sig") continue;
    // A key published for one algorithm proves nothing signed with another.
    if (key.contains("alg") && text_member(key, "alg") != alg) continue;
    const std::string text = key.dump();
    cjose_err err{};
    JwkPtr jwk(cjose_jwk_import(text.c_str(), text.size(), &err));
    if (!jwk) continue;
    if (cjose_jws_verify(jws, jwk.get(), &err)) return true;
  }
  return false;
}

bool audience_names(const json& claims, const std::string& client_id) {
  const auto aud = claims.find("aud");
  if (aud == claims.end()) return false;
  if (aud->is_string()) return *aud == client_id;
  if (!aud->is_array()) return false;
  bool found = false;
  for (const auto& a : *aud) found = found || (a.is_string() && a == client_id);
  // With several audiences the token must say it was issued to us.
  return found && (aud->size() == 1 || text_member(claims, "azp") == client_id);
}

// The authorized party, when named, must be us: a token issued to another
// client that merely lists us among its audiences is not our sign-in.
bool authorized_party_is(const json& claims, const std::string& client_id) {
  return !claims.contains("azp") || text_member(claims, "azp") == client_id;
}

// A time claim as Unix seconds: none when absent, an error when it is not an integer.
Result<std::optional<int64_t>> time_claim(const json& claims, const char* name) {
  const auto found = claims.find(name);
  if (found == claims.end()) return std::optional<int64_t>();
  const bool beyond = found->is_number_unsigned() && found->get<uint64_t>() > uint64_t{INT64_MAX};
  if (!found->is_number_integer() || beyond) return fail(std::string("the ID token's ") + name + " is not a time");
  return std::optional<int64_t>(found->get<int64_t>());
}

// RFC 7515: a header that names extensions as critical must be refused by
// whoever does not understand them, and this service understands none.
bool has_critical_extensions(cjose_header_t* header) {
  cjose_err err{};
  char* crit = cjose_header_get_raw(header, "crit", &err);
  if (!crit) return false;
  cjose_get_dealloc()(crit);
  return true;
}

std::optional<std::string> optional_claim(const json& claims, const char* name) {
  const auto found = claims.find(name);
  if (found == claims.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

Result<Identity> check_id_token(const std::string& id_token, const json& jwks, const IdTokenExpectations& expected) {
  cjose_err err{};
  JwsPtr jws(cjose_jws_import(id_token.c_str(), id_token.size(), &err));
  if (!jws) return fail("the ID token is not a signed token");
  cjose_header_t* header = cjose_jws_get_protected(jws.get());
  const char* alg = header ? cjose_header_get(header, CJOSE_HDR_ALG, &err) : nullptr;
  if (!alg || !kAllowedAlgorithms.contains(alg)) return fail("the ID token's signature algorithm is not accepted");
  if (has_critical_extensions(header)) return fail("the ID token's header names critical extensions");
  const char* kid = cjose_header_get(header, CJOSE_HDR_KID, &err);
  if (!signed_by_one_of(jws.get(), jwks, kid ? kid : "", alg)) return fail("the ID token is not signed by the provider");

  uint8_t* payload = nullptr;
  size_t payload_len = 0;
  if (!cjose_jws_get_plaintext(jws.get(), &payload, &payload_len, &err)) return fail("the ID token has no claims");
  auto claims = parse_json(std::string_view(reinterpret_cast<const char*>(payload), payload_len),
                           RepeatedKeys::kRefuse);
  if (!claims || !claims->is_object()) return fail("the ID token's claims are not a JSON object");

  if (text_member(*claims, "iss") != expected.issuer) return fail("the ID token comes from another issuer");
  if (!audience_names(*claims, expected.client_id) || !authorized_party_is(*claims, expected.client_id)) {
    return fail("the ID token is meant for another client");
  }
  const auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number_integer() || exp->get<int64_t>() < expected.now - kClockLeewaySeconds) {
    return fail("the ID token has expired");
  }
  YELT_TRY(const std::optional<int64_t> not_before, time_claim(*claims, "nbf"));
  if (not_before && *not_before > expected.now + kClockLeewaySeconds) return fail("the ID token is not valid yet");
  YELT_TRY(const std::optional<int64_t> issued_at, time_claim(*claims, "iat"));
  if (issued_at && *issued_at > expected.now + kClockLeewaySeconds) return fail("the ID token was issued in the future");
  if (expected.nonce.empty() || text_member(*claims, "nonce") != expected.nonce) return fail("the ID token answers another sign-in");

  Identity identity;
  auto subject = optional_claim(*claims, "sub");
  if (!subject) return fail("the ID token names no subject");
  identity.subject_id = *subject;
  identity.username = optional_claim(*claims, "preferred_username");
  identity.display_name = optional_claim(*claims, "name");
  identity.email = optional_claim(*claims, "email");
  return identity;
}

}  // namespace yelt::login_service
