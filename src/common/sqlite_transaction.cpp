/*
 * Runs one SQLite transaction through Database::exec: BEGIN IMMEDIATE in begin, COMMIT in commit,
 * and ROLLBACK from the destructor while the database pointer is still set.
 */
#include "common/sqlite_transaction.h"

#include <utility>

namespace yelt {

Result<Transaction> Transaction::begin(Database& db) {
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return std::move(begun).take_error();
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  // Cleared before COMMIT, so the destructor never rolls back a second time.
  Database* db = std::exchange(db_, nullptr);
  if (!db) return fail("no open transaction");
  Status committed = db->exec("COMMIT");
  if (!committed) (void)db->exec("ROLLBACK");
  return committed;
}

}  // namespace yelt
