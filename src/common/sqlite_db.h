// Thin RAII layer over SQLite: one way to open a connection, prepared
// statements with numbered parameters, and column getters that refuse a value
// of the wrong storage class instead of converting it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace yelt {

class Statement;
class StatementCache;

// SQLite's text for SQLITE_FULL: the disk (or the database's limit) is full.
inline constexpr const char* kDatabaseFull = "database or disk is full";

class Database {
 public:
  // Read-write, created when missing, URI names, no per-connection mutex,
  // extended result codes, 5000 ms busy time-out, foreign keys on, commits
  // that do not wait for the disk (synchronous=NORMAL).
  static Result<Database> open(const std::string& path);

  Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs one or more statements without parameters.
  Status exec(const std::string& sql);
  // A statement of the connection's own: compiled once per text and kept,
  // reset and without bindings, once its holder is done with it.
  Result<Statement> prepare(std::string_view sql);

  // Outside any transaction and with no statement part-way through its rows:
  // what a connection must be before another user takes it over.
  bool is_idle() const;

  int64_t last_insert_rowid() const;
  int64_t changes() const;

 private:
  explicit Database(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;  // finalized before the connection closes
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 ("?1"). A failed bind is reported by the next step().
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind_null(int index);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, const std::optional<int64_t>& value);

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done; rows are ignored.
  Status run();
  // Ready to run again with new bindings.
  void reset();

  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<int64_t> int64(int column) const;
  Result<std::optional<int64_t>> optional_int64(int column) const;
  // REAL, or INTEGER converted.
  Result<double> real(int column) const;
  bool is_null(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache) : db_(db), stmt_(stmt), cache_(cache) {}
  void release();
  void note_bind(int rc);
  Error column_type_error(int column, const char* expected) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;  // where the statement goes back to
  std::optional<std::string> bind_error_;
};

// One transaction: begun by begin(), rolled back on every way out but an
// explicit commit (an early return, an error, an exception alike).
class Transaction {
 public:
  // "BEGIN IMMEDIATE": the write lock is taken at once, so a busy database
  // fails here and not half-way through.
  static Result<Transaction> begin(Database& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // A failed commit is rolled back.
  Status commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_ = nullptr;  // none once committed, rolled back or moved from
};

// A part of an open transaction that can be undone alone: rolled back to on
// every way out but release(); the transaction goes on either way.
class Savepoint {
 public:
  static Result<Savepoint> begin(Database& db);

  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  // Keeps the part's writes in the transaction.
  Status release();

 private:
  explicit Savepoint(Database& db) : db_(&db) {}
  Database* db_ = nullptr;  // none once released, rolled back or moved from
};

// Runs `body` in a savepoint and keeps its writes only when it succeeds; its
// error is answered.
template <class Body>
Status in_savepoint(Database& db, Body&& body) {
  YELT_TRY(auto savepoint, Savepoint::begin(db));
  YELT_TRY_STATUS(body());
  return savepoint.release();
}

// Runs `body` in one transaction and commits it when the body succeeds.
template <class Body>
Status in_transaction(Database& db, Body&& body) {
  YELT_TRY(auto transaction, Transaction::begin(db));
  YELT_TRY_STATUS(body());
  return transaction.commit();
}

}  // namespace yelt
