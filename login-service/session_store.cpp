/*
 * Keeps handoffs and sessions in a private SQLite file, storing digests of handoff, state and
 * refresh tokens rather than the tokens themselves. A successful sign-in records a handoff, which
 * `exchange` trades once for the first refresh token of a new line. Each `refresh` deletes the
 * presented token, remembers it in `replaced_refresh_tokens` and issues a successor in the same
 * line. A replaced token that comes back, to `refresh` or `revoke`, deletes every session of its
 * line. One mutex serialises the public operations, and `issue_handoff`, `exchange` and `refresh`
 * sweep expired rows first.
 */
#include "session_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "auth/browser_login.h"
#include "common/clock.h"
#include "common/errno_text.h"
#include "common/unique_fd.h"
#include "platform/app_data_dir.h"
#include "platform/private_dir.h"
#include "token_digest.h"

namespace yelt::login_service {
namespace {

constexpr const char* kDatabaseName = "sessions.sqlite3";

// Runs on every open: `IF NOT EXISTS` keeps the rows of an existing file. The code challenge is
// stored as received. The expiry indexes serve the sweep's range deletes.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS handoffs(
  handoff_sha256 TEXT PRIMARY KEY,
  state_sha256 TEXT NOT NULL,
  code_challenge TEXT NOT NULL,
  subject_id TEXT NOT NULL,
  username TEXT,
  display_name TEXT,
  email TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions(
  refresh_token_sha256 TEXT PRIMARY KEY,
  subject_id TEXT NOT NULL,
  username TEXT,
  display_name TEXT,
  email TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS handoffs_expiry ON handoffs(expires_at);
CREATE INDEX IF NOT EXISTS sessions_expiry ON sessions(expires_at);
CREATE TABLE IF NOT EXISTS replaced_refresh_tokens(
  refresh_token_sha256 TEXT PRIMARY KEY,
  family TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS replaced_refresh_tokens_expiry ON replaced_refresh_tokens(expires_at);
)sql";

// A sign-in and its refreshes form one line of tokens, named by the digest of
// its first token. Files of earlier versions have no such column: each of
// their sessions starts a line of its own.
Status add_token_lines(Database& db) {
  // Produces a row only when `sessions` already has a column named `family`.
  YELT_TRY(auto column, db.prepare("SELECT 1 FROM pragma_table_info('sessions') WHERE name='family'"));
  YELT_TRY(const bool present, column.step());
  if (!present) {
    // The column is added only when missing, because SQLite refuses to add a column that already
    // exists.
    if (auto added = db.exec("ALTER TABLE sessions ADD COLUMN family TEXT"); !added) return added;
  }
  // In older files each session becomes its own line. In new files inserts always set `family`, so
  // this updates nothing. The index serves `end_line_of_replaced`.
  return db.exec("UPDATE sessions SET family=refresh_token_sha256 WHERE family IS NULL;"
                 "CREATE INDEX IF NOT EXISTS sessions_family ON sessions(family);");
}

// Creates the file for this user alone before SQLite opens it; the journal
// files SQLite adds beside it take the same mode.
Status create_private_file(const std::string& path) {
  // `O_NOFOLLOW` refuses a symlink at the final name. The 0600 mode applies only when the file is
  // new, so an existing file keeps its contents.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(path + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(path + ": " + errno_text(errno));
  // Refuses, for example, a directory or a file owned by another user.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail(path + ": not a file of this user");
  // Mode 0644 leaves 0044 after the mask and is narrowed to 0600. Mode 0600 leaves 0, and no chmod
  // is made.
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd.get(), 0600) != 0) return fail(path + ": " + errno_text(errno));
  return {};
}

// Reads four columns from `first`: the required subject, then username, display name and email,
// each of which may be null. `exchange` starts at 2 and `refresh` at 0.
Result<Identity> identity_columns(const Statement& row, int first) {
  Identity identity;
  YELT_TRY(identity.subject_id, row.text(first));
  YELT_TRY(identity.username, row.optional_text(first + 1));
  YELT_TRY(identity.display_name, row.optional_text(first + 2));
  YELT_TRY(identity.email, row.optional_text(first + 3));
  return identity;
}

}  // namespace

Result<std::string> default_state_dir() { return resolve_login_service_state_dir(); }

// Only the parent is created here, and its error is discarded. The state folder itself goes
// through `PrivateDir::open_path` below.
Result<SessionStore> SessionStore::open(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  // Checks that the folder is ours alone (and makes it so when it is new).
  auto folder = PrivateDir::open_path(dir);
  if (!folder) return std::move(folder).take_error();
  const std::string path = (std::filesystem::path(dir) / kDatabaseName).string();
  // The file is created with mode 0600 before `Database::open`, so SQLite never creates it with
  // its own mode.
  if (auto created = create_private_file(path); !created) return std::move(created).take_error();
  YELT_TRY(auto db, Database::open(path));
  if (auto schema = db.exec(kSchema); !schema) return fail("session database schema: " + schema.error());
  // Must follow `kSchema`, since it reads and alters the `sessions` table that the schema creates.
  if (auto lines = add_token_lines(db); !lines) return fail("session database schema: " + lines.error());
  SessionStore store(std::move(db));
  // Drops rows that expired while the service was not running. The store is not yet shared, so no
  // lock is taken.
  if (auto swept = store.sweep(); !swept) return std::move(swept).take_error();
  return store;
}

// The comparison is strict: a row whose `expires_at` equals the current second survives this
// sweep. Callers other than `open` hold `mutex_`.
Status SessionStore::sweep() {
  YELT_TRY(auto handoffs, db_.prepare("DELETE FROM handoffs WHERE expires_at<?1"));
  if (auto done = handoffs.bind(1, unix_now()).run(); !done) return done;
  YELT_TRY(auto sessions, db_.prepare("DELETE FROM sessions WHERE expires_at<?1"));
  if (auto done = sessions.bind(1, unix_now()).run(); !done) return done;
  YELT_TRY(auto replaced, db_.prepare("DELETE FROM replaced_refresh_tokens WHERE expires_at<?1"));
  return replaced.bind(1, unix_now()).run();
}

// The plain handoff goes back to the caller, and only its digest is stored. The state is stored as
// a digest and the code challenge as given, for `exchange` to compare later.
Result<std::string> SessionStore::issue_handoff(const HandoffBinding& binding) {
  std::lock_guard lock(mutex_);
  if (auto swept = sweep(); !swept) return std::move(swept).take_error();
  const std::string handoff = random_url_token("handoff");
  const int64_t now = unix_now();
  YELT_TRY(auto insert, db_.prepare("INSERT INTO handoffs(handoff_sha256,state_sha256,code_challenge,subject_id,"
                                    "username,display_name,email,created_at,expires_at) "
                                    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)"));
  // The binds follow ?1 to ?9 of the column list above. The expiry is now +
  // `kHandoffLifetimeSeconds`.
  insert.bind(1, token_digest(handoff))
      .bind(2, token_digest(binding.state))
      .bind(3, binding.code_challenge)
      .bind(4, binding.identity.subject_id)
      .bind(5, binding.identity.username)
      .bind(6, binding.identity.display_name)
      .bind(7, binding.identity.email)
      .bind(8, now)
      .bind(9, now + kHandoffLifetimeSeconds);
  if (auto done = insert.run(); !done) return std::move(done).take_error();
  return handoff;
}

// Runs only inside `take_and_issue`, under its lock and transaction. An empty family starts a new
// line named by this token's digest. A non-empty family, as passed by `refresh`, makes the new
// token join that line.
Result<std::string> SessionStore::insert_session(const SessionLine& line) {
  const std::string token = random_url_token("refresh");
  const std::string digest = token_digest(token);
  const int64_t now = unix_now();
  YELT_TRY(auto insert, db_.prepare("INSERT INTO sessions(refresh_token_sha256,subject_id,username,display_name,email,"
                                    "created_at,expires_at,family) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)"));
  insert.bind(1, digest)
      .bind(2, line.identity.subject_id)
      .bind(3, line.identity.username)
      .bind(4, line.identity.display_name)
      .bind(5, line.identity.email)
      .bind(6, now)
      .bind(7, now + kRefreshTokenLifetimeSeconds)
      .bind(8, line.family.empty() ? digest : line.family);
  if (auto done = insert.run(); !done) return std::move(done).take_error();
  return token;
}

// `take_sql` deletes the row whose digest is ?1 and returns its columns. `decide` reads that row
// and says whether to issue a session. `not_found` runs when no row matched. The delete, the
// insert of a new session and any writes made by the callbacks share one transaction and commit
// together.
Result<std::optional<IssuedSession>> SessionStore::take_and_issue(
    std::string_view take_sql, const std::string& secret,
    const std::function<Result<std::optional<SessionLine>>(const Statement&)>& decide,
    const std::function<Status()>& not_found) {
  std::lock_guard lock(mutex_);
  // The sweep removes the expired rows first, so only live ones are found.
  if (auto swept = sweep(); !swept) return std::move(swept).take_error();
  YELT_TRY(auto transaction, Transaction::begin(db_));
  YELT_TRY(auto take, db_.prepare(take_sql));
  take.bind(1, token_digest(secret));
  YELT_TRY(const bool found, take.step());
  if (!found) {
    // Nothing was written, so no commit is made before answering none.
    if (!not_found) return std::optional<IssuedSession>();
    if (auto done = not_found(); !done) return std::move(done).take_error();
    if (auto committed = transaction.commit(); !committed) return std::move(committed).take_error();
    return std::optional<IssuedSession>();
  }
  YELT_TRY(std::optional<SessionLine> line, decide(take));
  // Steps the statement to its end after its first returned row is read, before the insert and the
  // commit.
  if (auto rest = take.run(); !rest) return std::move(rest).take_error();
  std::optional<IssuedSession> issued;
  // When `decide` answers none, for example after a wrong verifier, the row stays deleted and no
  // token is issued.
  if (line) {
    YELT_TRY(std::string token, insert_session(*line));
    issued = IssuedSession{std::move(line->identity), std::move(token)};
  }
  // Taken out whatever was decided: a handoff or a refresh token is used once.
  if (auto committed = transaction.commit(); !committed) return std::move(committed).take_error();
  return issued;
}

Result<std::optional<IssuedSession>> SessionStore::exchange(const std::string& handoff, const std::string& state,
                                                            const std::string& code_verifier) {
  return take_and_issue("DELETE FROM handoffs WHERE handoff_sha256=?1 "
                        "RETURNING state_sha256,code_challenge,subject_id,username,display_name,email",
                        handoff, [&](const Statement& row) -> Result<std::optional<SessionLine>> {
                          YELT_TRY(const std::string state_digest, row.text(0));
                          YELT_TRY(const std::string challenge, row.text(1));
                          YELT_TRY(Identity identity, identity_columns(row, 2));
                          // `&` rather than `&&`, so both comparisons run whichever one fails.
                          // With a right state and a wrong verifier the handoff is still consumed,
                          // and a retry with the right verifier finds nothing.
                          const bool matches = same_secret(state_digest, token_digest(state)) &
                                               same_secret(challenge, pkce_challenge(code_verifier));
                          if (!matches) return std::optional<SessionLine>();
                          // An empty family makes `insert_session` start a new line named by the
                          // first token's digest.
                          return std::optional<SessionLine>(SessionLine{std::move(identity), {}});
                        });
}

// Deletes every session whose family matches the one recorded for this replaced digest. A digest
// that was never replaced deletes nothing.
Status SessionStore::end_line_of_replaced(const std::string& token_digest_text) {
  YELT_TRY(auto end, db_.prepare("DELETE FROM sessions WHERE family IN "
                                 "(SELECT family FROM replaced_refresh_tokens WHERE refresh_token_sha256=?1)"));
  return end.bind(1, token_digest_text).run();
}

Result<std::optional<IssuedSession>> SessionStore::refresh(const std::string& refresh_token) {
  const std::string digest = token_digest(refresh_token);
  return take_and_issue(
      "DELETE FROM sessions WHERE refresh_token_sha256=?1 "
      "RETURNING subject_id,username,display_name,email,family,expires_at",
      refresh_token,
      [&](const Statement& row) -> Result<std::optional<SessionLine>> {
        YELT_TRY(Identity identity, identity_columns(row, 0));
        YELT_TRY(std::string family, row.text(4));
        // The old token's expiry is copied, so the reuse record lives exactly as long as the token
        // could have.
        YELT_TRY(const int64_t expires_at, row.int64(5));
        // Remembered until it would have expired: if it comes back, someone
        // else holds a copy of the line (RFC 9700, refresh token reuse).
        YELT_TRY(auto replaced, db_.prepare("INSERT INTO replaced_refresh_tokens(refresh_token_sha256,family,expires_at) "
                                            "VALUES (?1,?2,?3)"));
        if (auto done = replaced.bind(1, digest).bind(2, family).bind(3, expires_at).run(); !done) {
          return std::move(done).take_error();
        }
        // The successor keeps the family. Worked example: t1 is refreshed to t2, and t2 to t3, all
        // in line digest(t1). If t1 is presented again, it is not found in `sessions`, so
        // `not_found` deletes t3's row.
        return std::optional<SessionLine>(SessionLine{std::move(identity), std::move(family)});
      },
      // A replaced token came back: whichever copy is the thief's, the whole line ends.
      [&] { return end_line_of_replaced(digest); });
}

// No sweep runs here. An expired row still present is deleted all the same and counts as ended.
Result<bool> SessionStore::revoke(const std::string& refresh_token) {
  std::lock_guard lock(mutex_);
  const std::string digest = token_digest(refresh_token);
  YELT_TRY(auto transaction, Transaction::begin(db_));
  YELT_TRY(auto remove, db_.prepare("DELETE FROM sessions WHERE refresh_token_sha256=?1"));
  if (auto done = remove.bind(1, digest).run(); !done) return std::move(done).take_error();
  bool ended = db_.changes() > 0;
  // A token replaced by a refresh the caller has not seen yet ends its line all the same.
  if (!ended) {
    if (auto done = end_line_of_replaced(digest); !done) return std::move(done).take_error();
    // `changes()` counts the rows of the family delete just run, so `ended` is true only when that
    // line still had sessions.
    ended = db_.changes() > 0;
  }
  if (auto committed = transaction.commit(); !committed) return std::move(committed).take_error();
  return ended;
}

}  // namespace yelt::login_service
