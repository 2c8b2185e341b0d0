// The service's memory: handoffs waiting for their exchange and the open
// sessions, in one SQLite file that only this user can read. Secrets are
// kept as SHA-256 digests only: a copy of the file signs nobody in.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/sqlite_db.h"
#include "identity.h"

namespace yelt::login_service {

inline constexpr int64_t kHandoffLifetimeSeconds = 60;
// How long the desktop may use a session before it asks for a refresh.
inline constexpr int64_t kSessionAnswerSeconds = 3600;
// How long a refresh token stays usable; every refresh issues a new one.
inline constexpr int64_t kRefreshTokenLifetimeSeconds = 30 * 24 * 3600;

struct HandoffBinding {
  std::string state;
  std::string code_challenge;  // base64url(SHA-256(verifier))
  Identity identity;
};

struct IssuedSession {
  Identity identity;
  std::string refresh_token;
};

// $XDG_STATE_HOME/yelt-login-service, else ~/.local/state/yelt-login-service.
Result<std::string> default_state_dir();

class SessionStore {
 public:
  // Opens (creating) "sessions.sqlite3" in `dir`, which is made private to
  // this user, and sweeps what has expired.
  static Result<SessionStore> open(const std::string& dir);

  SessionStore(SessionStore&& other) noexcept : db_(std::move(other.db_)) {}

  // Records a handoff for `binding` and answers it.
  Result<std::string> issue_handoff(const HandoffBinding& binding);
  // Uses the handoff up, whatever follows, and opens a session when it is
  // live and the state and the verifier match what it was issued for; none
  // otherwise.
  Result<std::optional<IssuedSession>> exchange(const std::string& handoff, const std::string& state,
                                                const std::string& code_verifier);
  // Replaces a live refresh token with a new one; none when it is unknown,
  // expired or already replaced. A replaced one that comes back ends the
  // session that its line has reached.
  Result<std::optional<IssuedSession>> refresh(const std::string& refresh_token);
  // Ends the session of the token, or of the line a replaced token belonged
  // to; true when there was one.
  Result<bool> revoke(const std::string& refresh_token);

 private:
  explicit SessionStore(Database db) : db_(std::move(db)) {}
  // Who a new session is for, and the line of tokens it continues (empty: a new line).
  struct SessionLine {
    Identity identity;
    std::string family;
  };

  Status sweep();
  Result<std::string> insert_session(const SessionLine& line);
  // Ends the live session of the line that the replaced token (by digest) belonged to.
  Status end_line_of_replaced(const std::string& token_digest_text);
  // In one transaction: takes out the row that `take_sql` (a DELETE with
  // RETURNING, "?1" the secret's digest) names, and opens a session for the
  // line that `decide` reads from it, if any; runs `not_found`, when given,
  // if there is no such row.
  Result<std::optional<IssuedSession>> take_and_issue(
      std::string_view take_sql, const std::string& secret,
      const std::function<Result<std::optional<SessionLine>>(const Statement&)>& decide,
      const std::function<Status()>& not_found = {});

  std::mutex mutex_;
  Database db_;
};

}  // namespace yelt::login_service
