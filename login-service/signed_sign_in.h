// Sign-ins that wait for the person, for their confirmation on this computer
// or for the organisation's provider to send the browser back. Anyone who
// reaches the service can start one without proving who they are (behind a
// proxy every browser is one caller), so a start keeps nothing here: what
// the rest of the sign-in needs travels with the browser in a value that
// only this process can make and check, and that ends after five minutes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_login_request.h"

namespace yelt::login_service {

inline constexpr int64_t kSignInSeconds = 300;

struct StartedSignIn {
  DesktopLoginRequest request;
  std::string id;  // random, names this start alone
  int64_t expires_at = 0;
};

// A new start of `request` at `now`, with a new id, ending kSignInSeconds later.
StartedSignIn new_sign_in(DesktopLoginRequest request, int64_t now);

class SignInSigner {
 public:
  // With a random key of this process: a restart forgets every waiting sign-in.
  SignInSigner();

  // The value that carries `sign_in` for `purpose` ("confirm", "provider"):
  // URL-safe text, signed.
  std::string sign(std::string_view purpose, const StartedSignIn& sign_in) const;
  // The start that `value` carries, when this process made it for `purpose`
  // and it has not ended by `now` (it still holds during its last second).
  std::optional<StartedSignIn> open(std::string_view purpose, std::string_view value, int64_t now) const;
  // A secret of one start, made from its id and the key, never carried in the
  // value: `label`, "-" and 43 base64url characters (the provider's nonce and
  // PKCE verifier).
  std::string secret_of(std::string_view label, const StartedSignIn& sign_in) const;

 private:
  std::string mac(std::string_view text) const;
  std::string key_;
};

// The starts the person has answered (confirmed or declined), until they
// end: a value sends the desktop one answer. Only the person's own connections
// add here.
class UsedSignIns {
 public:
  // True the first time for a start; false once it was used.
  bool use(const StartedSignIn& sign_in, int64_t now);

 private:
  std::mutex mutex_;
  std::map<std::string, int64_t> used_;  // id -> expires_at
};

}  // namespace yelt::login_service
