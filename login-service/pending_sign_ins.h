// Sign-ins that wait for the person: for their confirmation on this
// computer, or for the organisation's provider to send the browser back.
// They live in memory only; a restart of the service forgets them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "desktop_login_request.h"

namespace yelt::login_service {

inline constexpr int64_t kPendingSignInSeconds = 300;
// Anyone who reaches the service can start sign-ins without proving who
// they are, and behind an organisation's proxy every browser is the proxy's
// one user. So a waiting sign-in is never forgotten to make room: a new one
// is refused while its caller (the user at the other end of the connection)
// has this many waiting, or while the service has the second number waiting
// in all, which bounds the memory. Waiting ones end only when used or expired.
inline constexpr size_t kMaxPendingSignInsPerCaller = 256;
inline constexpr size_t kMaxPendingSignIns = 1024;

struct PendingSignIn {
  DesktopLoginRequest request;
  // Who started it; none when the kernel could not tell.
  std::optional<uid_t> caller;
  // With a provider: what was sent to it and must come back.
  std::string nonce;
  std::string provider_verifier;
  int64_t expires_at = 0;
};

class PendingSignIns {
 public:
  // Keeps the sign-in under a new random key with the given label and
  // answers the key; none when there is no room for it.
  std::optional<std::string> add(std::string_view label, PendingSignIn sign_in);
  // Takes it out: a key is used once. None when unknown or expired.
  std::optional<PendingSignIn> take(const std::string& key);
  // Whether the key names a live sign-in, without taking it.
  bool contains(const std::string& key);

 private:
  // Drops the expired sign-ins; whether one more of `caller` fits.
  bool has_room(const std::optional<uid_t>& caller);

  std::mutex mutex_;
  std::map<std::string, PendingSignIn> waiting_;
};

}  // namespace yelt::login_service
