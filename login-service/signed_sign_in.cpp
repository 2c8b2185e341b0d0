/*
 * Keeps a waiting sign-in in a signed text value instead of in server memory. new_sign_in gives a
 * start a random id and an end time kSignInSeconds ahead. sign packs the id, the end, the callback
 * port, the challenge and the state behind an HMAC-SHA-256 under a key made once per process. open
 * checks the purpose prefix and that MAC before it reads anything back. secret_of derives the
 * secrets of a start from the same key and its id, and UsedSignIns keeps answered ids until they
 * end.
 */
#include "signed_sign_in.h"

#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <vector>

#include "auth/browser_login.h"
#include "token_digest.h"

namespace yelt::login_service {
namespace {

constexpr size_t kMacChars = 43;  // base64url of HMAC-SHA-256

// Splits `text` at its first `count` dots; the last piece keeps any further ones.
std::optional<std::vector<std::string_view>> split_dots(std::string_view text, size_t count) {
  std::vector<std::string_view> pieces;
  // Example: "a.1.2.c.s.t" with count 4 gives "a", "1", "2", "c" and "s.t"; a text with fewer than
  // `count` dots gives none.
  for (size_t i = 0; i < count; ++i) {
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    pieces.push_back(text.substr(0, dot));
    text.remove_prefix(dot + 1);
  }
  pieces.push_back(text);
  return pieces;
}

// The whole text must be a base-10 integer: an empty text, any trailing character or a value
// outside int64 gives none.
std::optional<int64_t> number(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

StartedSignIn new_sign_in(DesktopLoginRequest request, int64_t now) {
  return StartedSignIn{std::move(request), random_url_token("id").substr(3), now + kSignInSeconds};
}

SignInSigner::SignInSigner() : key_(random_url_token("key")) {}

std::string SignInSigner::mac(std::string_view text) const {
  std::array<uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const uint8_t*>(text.data()),
       text.size(), out.data(), &length);
  return base64url_encode(std::span<const uint8_t>(out.data(), length));
}

// "<purpose>-<mac>.<id>.<expires_at>.<callback port>.<challenge>.<state>": the
// state last, as the one part that may hold dots. The redirect address is
// always the loopback callback of the port, so only the port travels.
std::string SignInSigner::sign(std::string_view purpose, const StartedSignIn& sign_in) const {
  const DesktopLoginRequest& request = sign_in.request;
  const std::string body = sign_in.id + "." + std::to_string(sign_in.expires_at) + "." +
                           std::to_string(request.callback_port) + "." + request.code_challenge + "." + request.state;
  // The MAC also covers the purpose, so a value signed for "confirm" fails the check when it is
  // opened as "provider"; the purpose also travels in clear as the prefix that open looks for.
  return std::string(purpose) + "-" + mac(std::string(purpose) + "-" + body) + "." + body;
}

std::optional<StartedSignIn> SignInSigner::open(std::string_view purpose, std::string_view value, int64_t now) const {
  const std::string prefix = std::string(purpose) + "-";
  if (value.substr(0, prefix.size()) != prefix) return std::nullopt;
  value.remove_prefix(prefix.size());
  // The MAC has a fixed width of kMacChars characters and is followed by a dot; a shorter value,
  // or any other character there, is refused before a MAC is computed.
  if (value.size() < kMacChars + 1 || value[kMacChars] != '.') return std::nullopt;
  const std::string_view body = value.substr(kMacChars + 1);
  // No piece of the body is read until its MAC matches, and the comparison takes the same time
  // wherever the texts differ.
  if (!same_secret(value.substr(0, kMacChars), mac(prefix + std::string(body)))) return std::nullopt;
  const auto pieces = split_dots(body, 4);
  if (!pieces) return std::nullopt;
  const auto expires_at = number((*pieces)[1]);
  // An end equal to `now` still opens; the value is refused from the next second on.
  if (!expires_at || *expires_at < now) return std::nullopt;
  // Signed by this process, so it was read and checked when it was made.
  StartedSignIn sign_in;
  sign_in.id = std::string((*pieces)[0]);
  sign_in.expires_at = *expires_at;
  sign_in.request.callback_port = static_cast<uint16_t>(number((*pieces)[2]).value_or(0));
  sign_in.request.redirect_uri = "http://127.0.0.1:" + std::string((*pieces)[2]) + "/callback";
  sign_in.request.code_challenge = std::string((*pieces)[3]);
  sign_in.request.state = std::string((*pieces)[4]);
  return sign_in;
}

std::string SignInSigner::secret_of(std::string_view label, const StartedSignIn& sign_in) const {
  // The secret is computed again from the key and the id each time it is needed, so nothing is
  // stored for a start, and a restart with a new key changes it.
  return std::string(label) + "-" + mac(std::string(label) + "\n" + sign_in.id);
}

bool UsedSignIns::use(const StartedSignIn& sign_in, int64_t now) {
  std::lock_guard lock(mutex_);
  // An id is dropped only after its end has passed, when open refuses its value anyway, so a
  // dropped id can never be answered a second time.
  std::erase_if(used_, [now](const auto& entry) { return entry.second < now; });
  return used_.emplace(sign_in.id, sign_in.expires_at).second;
}

}  // namespace yelt::login_service
