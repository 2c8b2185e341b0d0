/*
 * Reads the login service's JSON answer to an exchange or refresh into a SessionAnswer. Each
 * profile field is looked up in a fixed list of keys, at the top level or inside a top-level
 * "user" object, and the first key present decides. The subject is required; the expiry falls back
 * to a default and is clamped, the display name to the username, and the refresh token to the one
 * the caller already holds.
 */
#include "auth/session_answer.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <utility>

namespace yelt {
namespace {

// A lookup path: a top-level key, or a key inside the top-level `user` object.
struct Key {
  bool in_user;
  const char* name;
};

// A non-object answer, or a "user" that is missing or not an object, finds nothing.
const json* find_key(const json& answer, const Key& key) {
  if (!answer.is_object()) return nullptr;
  const json* scope = &answer;
  if (key.in_user) {
    const auto user = answer.find("user");
    if (user == answer.end() || !user->is_object()) return nullptr;
    scope = &*user;
  }
  const auto it = scope->find(key.name);
  return it == scope->end() ? nullptr : &*it;
}

// The first present key decides alone: a non-empty string, or nothing.
std::optional<std::string> first_text(const json& answer, std::initializer_list<Key> keys) {
  // Later keys are only tried when earlier ones are absent: {"username": "", "user": {"username":
  // "a"}} gives no username, because the empty top-level value decides.
  for (const Key& key : keys) {
    const json* value = find_key(answer, key);
    if (!value) continue;
    if (value->is_string() && !value->get_ref<const std::string&>().empty()) return value->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

int64_t read_expires_in(const json& answer) {
  const json* value = find_key(answer, {false, "expires_in"});
  // Missing, non-integer or over-large values give 3600 seconds; others are clamped, so 10 becomes
  // 60, -5 becomes 60 and 100000 becomes 86400.
  if (!value) return 3600;
  int64_t seconds;
  if (value->is_number_unsigned()) {
    const auto u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 3600;
    seconds = static_cast<int64_t>(u);
  } else if (value->is_number_integer()) {
    seconds = value->get<int64_t>();
  } else {
    return 3600;
  }
  return std::clamp<int64_t>(seconds, 60, 86400);
}

}  // namespace

std::optional<SessionAnswer> read_session_answer(const json& answer,
                                                 const std::optional<std::string>& fallback_refresh_token) {
  auto subject = first_text(answer, {{false, "subject_id"}});
  if (!subject) return std::nullopt;
  SessionAnswer out;
  out.subject_id = std::move(*subject);
  out.username = first_text(answer, {{false, "username"}, {true, "username"}});
  out.display_name = first_text(
      answer, {{false, "display_name"}, {false, "displayName"}, {true, "display_name"}, {true, "displayName"}});
  // With neither display key usable, the username stands in, and that may itself be empty.
  if (!out.display_name) out.display_name = out.username;
  out.email = first_text(answer, {{false, "email"}, {true, "email"}});
  out.expires_in = read_expires_in(answer);
  out.refresh_token = first_text(answer, {{false, "refresh_token"}});
  // An answer without a usable token keeps the caller's token.
  if (!out.refresh_token) out.refresh_token = fallback_refresh_token;
  return out;
}

}  // namespace yelt
