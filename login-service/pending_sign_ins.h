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
// Anyone on this machine can start sign-ins; past this many waiting ones of
// one caller (the user at the other end of the connection) that caller's
// oldest is forgotten, so that nobody can fill the memory or push out the
// sign-ins of someone else.
inline constexpr size_t kMaxPendingSignInsPerCaller = 256;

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
  // Keeps the sign-in under a new random key with the given label and answers the key.
  std::string add(std::string_view label, PendingSignIn sign_in);
  // Takes it out: a key is used once. None when unknown or expired.
  std::optional<PendingSignIn> take(const std::string& key);
  // Whether the key names a live sign-in, without taking it.
  bool contains(const std::string& key);

 private:
  // Drops the expired sign-ins, and the oldest of `caller` past the cap.
  void make_room(const std::optional<uid_t>& caller);

  std::mutex mutex_;
  std::map<std::string, PendingSignIn> waiting_;
};

}  // namespace yelt::login_service
