#include "common/sqlite_db.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/errno_text.h"
#include "common/utf8.h"

namespace yelt {
namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

constexpr std::chrono::milliseconds kBusyLimit{5000};
constexpr std::chrono::microseconds kBusyPoll{500};

// Waits for another connection's lock up to the limit like SQLite's own
// time-out, but looks again every half millisecond: SQLite's own schedule
// sleeps up to 100 ms at a time and so misses the short moments in which the
// lock is free, which left the window's thread waiting behind every job
// thread that wrote in between.
int poll_while_busy(void*, int count) {
  thread_local std::chrono::steady_clock::time_point started;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) started = now;
  if (now - started >= kBusyLimit) return 0;
  std::this_thread::sleep_for(kBusyPoll);
  return 1;
}

// SQLite's text, with the system's reason when there is one ("unable to
// open database file" alone does not say why).
std::string with_system_reason(sqlite3* db, std::string text) {
  const int err = db ? sqlite3_system_errno(db) : 0;
  if (err != 0) text += " (" + errno_text(err) + ")";
  return text;
}

// SQLite's memory statistics put every allocation of every connection behind
// one process-wide mutex: a job thread preempted while holding it stalled the
// window's thread for tens of milliseconds. Nothing here reads them. Only
// possible before SQLite's first use in the process: done while the program
// loads, before any library could have started SQLite (the first connection
// makes sure of it as well).
void turn_off_memory_statistics() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}
[[maybe_unused]] const bool g_statistics_off_at_load = (turn_off_memory_statistics(), true);

constexpr size_t kCachedStatementLimit = 64;

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

// One idle statement per text: compiling a statement (an insert with its
// foreign-key checks most of all) cost more than running it.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() {
    for (auto& [text, stmt] : idle_) sqlite3_finalize(stmt);
  }

  sqlite3_stmt* take(std::string_view sql) {
    const auto it = idle_.find(sql);
    if (it == idle_.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    idle_.erase(it);
    return stmt;
  }

  // False when it is not kept: the caller finalizes it.
  bool keep(sqlite3_stmt* stmt) {
    const char* sql = sqlite3_sql(stmt);
    if (!sql || idle_.size() >= kCachedStatementLimit) return false;
    return idle_.emplace(sql, stmt).second;
  }

 private:
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> idle_;
};

Database::Database() = default;

Database::Database(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Result<Database> Database::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  turn_off_memory_statistics();
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return fail(with_system_reason(raw, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_handler(raw, poll_while_busy, nullptr);
  // In write-ahead mode a commit then writes without waiting for the disk; the
  // file stays whole, and the disk gets the commits at each checkpoint.
  if (auto pragma = db.exec("PRAGMA foreign_keys=ON;PRAGMA synchronous=NORMAL;"); !pragma) {
    return fail(with_system_reason(raw, pragma.error()));
  }
  return db;
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool Database::is_idle() const {
  if (!db_ || sqlite3_get_autocommit(db_) == 0) return false;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr); stmt; stmt = sqlite3_next_stmt(db_, stmt)) {
    if (sqlite3_stmt_busy(stmt)) return false;
  }
  return true;
}

Status Database::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(std::move(text));
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (sqlite3_stmt* kept = cache_ ? cache_->take(sql) : nullptr) return Statement(db_, kept, cache_.get());
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite3_errmsg(db_));
  }
  return Statement(db_, stmt, cache_.get());
}

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int64_t Database::changes() const { return sqlite3_changes64(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// Back to the connection's cache, ended and without its bindings, so that
// the next holder neither holds a read open nor finds values it did not bind.
void Statement::release() {
  if (!stmt_) return;
  if (cache_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (cache_->keep(stmt_)) {
      stmt_ = nullptr;
      return;
    }
  }
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errmsg(db_);
}

Statement& Statement::bind(int index, std::string_view text) {
  note_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  note_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  if (bind_error_) return fail(*bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

Status Statement::run() {
  for (;;) {
    YELT_TRY(const bool row, step());
    if (!row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

Error Statement::column_type_error(int column, const char* expected) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return fail(std::string("invalid column type ") + storage_class_name(sqlite3_column_type(stmt_, column)) +
              " at index " + std::to_string(column) + " (" + (name ? name : "?") + "), expected " + expected);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Result<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return column_type_error(column, "TEXT");
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  std::string value(data ? data : "", static_cast<size_t>(size));
  if (!is_valid_utf8(value)) {
    const char* name = sqlite3_column_name(stmt_, column);
    return fail("invalid UTF-8 in column " + std::to_string(column) + " (" + (name ? name : "?") + ")");
  }
  return value;
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  YELT_TRY(auto value, text(column));
  return std::optional<std::string>(std::move(value));
}

Result<int64_t> Statement::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return column_type_error(column, "INTEGER");
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<int64_t>> Statement::optional_int64(int column) const {
  if (is_null(column)) return std::optional<int64_t>();
  YELT_TRY(const int64_t value, int64(column));
  return std::optional<int64_t>(value);
}

Result<double> Statement::real(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, column);
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, column));
  return column_type_error(column, "REAL");
}

namespace {

// The transaction statements are run as the connection's kept statements.
Status run_statement(Database& db, std::string_view sql) {
  YELT_TRY(auto stmt, db.prepare(sql));
  return stmt.run();
}

}  // namespace

Result<Transaction> Transaction::begin(Database& db) {
  YELT_TRY_STATUS(run_statement(db, "BEGIN IMMEDIATE"));
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  if (db_) (void)run_statement(*db_, "ROLLBACK");
}

Status Transaction::commit() {
  Database* db = std::exchange(db_, nullptr);
  if (!db) return fail("no open transaction");
  Status committed = run_statement(*db, "COMMIT");
  if (!committed) (void)run_statement(*db, "ROLLBACK");
  return committed;
}

Result<Savepoint> Savepoint::begin(Database& db) {
  YELT_TRY_STATUS(run_statement(db, "SAVEPOINT part"));
  return Savepoint(db);
}

Savepoint::Savepoint(Savepoint&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Savepoint::~Savepoint() {
  if (!db_) return;
  (void)run_statement(*db_, "ROLLBACK TO part");
  (void)run_statement(*db_, "RELEASE part");
}

Status Savepoint::release() {
  Database* db = std::exchange(db_, nullptr);
  if (!db) return fail("no open savepoint");
  Status released = run_statement(*db, "RELEASE part");
  if (!released) {
    (void)run_statement(*db, "ROLLBACK TO part");
    (void)run_statement(*db, "RELEASE part");
  }
  return released;
}

}  // namespace yelt
