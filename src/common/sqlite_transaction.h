// One SQLite transaction: begun on construction, rolled back on every way out
// but an explicit commit (an early return, an error, an exception).
#pragma once

#include "common/result.h"
#include "common/sqlite_db.h"

namespace yelt {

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

// Runs `body` in one transaction and commits it when the body succeeds.
template <class Body>
Status in_transaction(Database& db, Body&& body) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::move(transaction).take_error();
  if (Status done = body(); !done) return done;
  return transaction->commit();
}

}  // namespace yelt
