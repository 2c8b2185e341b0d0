/*
 * Keeps waiting sign-ins in memory, in a map under one mutex and keyed by a random token. `add`
 * refuses a new one when the service or its caller is full. `take` removes the entry whether it is
 * live or expired, so a key works at most once. `contains` only looks. Expired entries are dropped
 * only while `add` checks for room.
 */
#include "pending_sign_ins.h"

#include <algorithm>

#include "auth/browser_login.h"
#include "common/clock.h"

namespace yelt::login_service {

// Runs with `mutex_` already held by `add`. Expired entries are swept first so they do not count
// against either limit. Callers compare as optionals, so every sign-in whose caller is none shares
// one quota of 256.
bool PendingSignIns::has_room(const std::optional<uid_t>& caller) {
  const int64_t now = unix_now();
  std::erase_if(waiting_, [now](const auto& entry) { return entry.second.expires_at < now; });
  if (waiting_.size() >= kMaxPendingSignIns) return false;
  const auto of_caller = [&caller](const auto& entry) { return entry.second.caller == caller; };
  return static_cast<size_t>(std::count_if(waiting_.begin(), waiting_.end(), of_caller)) < kMaxPendingSignInsPerCaller;
}

std::optional<std::string> PendingSignIns::add(std::string_view label, PendingSignIn sign_in) {
  std::string key = random_url_token(label);
  std::lock_guard lock(mutex_);
  if (!has_room(sign_in.caller)) return std::nullopt;
  waiting_.emplace(key, std::move(sign_in));
  return key;
}

std::optional<PendingSignIn> PendingSignIns::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = waiting_.find(key);
  if (found == waiting_.end()) return std::nullopt;
  PendingSignIn sign_in = std::move(found->second);
  waiting_.erase(found);
  // The entry is erased before the expiry check, so an expired key is gone after this call as
  // well.
  if (sign_in.expires_at < unix_now()) return std::nullopt;
  return sign_in;
}

bool PendingSignIns::contains(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = waiting_.find(key);
  return found != waiting_.end() && found->second.expires_at >= unix_now();
}

}  // namespace yelt::login_service
