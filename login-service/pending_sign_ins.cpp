#include "pending_sign_ins.h"

#include <algorithm>

#include "auth/browser_login.h"
#include "common/clock.h"

namespace yelt::login_service {

void PendingSignIns::drop_expired() {
  const int64_t now = unix_now();
  std::erase_if(waiting_, [now](const auto& entry) { return entry.second.expires_at < now; });
  while (waiting_.size() >= kMaxPendingSignIns) {
    auto oldest = std::min_element(waiting_.begin(), waiting_.end(), [](const auto& a, const auto& b) {
      return a.second.expires_at < b.second.expires_at;
    });
    waiting_.erase(oldest);
  }
}

std::string PendingSignIns::add(std::string_view label, PendingSignIn sign_in) {
  std::string key = random_url_token(label);
  std::lock_guard lock(mutex_);
  drop_expired();
  waiting_.emplace(key, std::move(sign_in));
  return key;
}

std::optional<PendingSignIn> PendingSignIns::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = waiting_.find(key);
  if (found == waiting_.end()) return std::nullopt;
  PendingSignIn sign_in = std::move(found->second);
  waiting_.erase(found);
  if (sign_in.expires_at < unix_now()) return std::nullopt;
  return sign_in;
}

bool PendingSignIns::contains(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = waiting_.find(key);
  return found != waiting_.end() && found->second.expires_at >= unix_now();
}

}  // namespace yelt::login_service
