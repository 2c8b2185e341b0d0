#include "common/sqlite_db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace yelt {
namespace {

class SqliteDb : public ::testing::Test {
 protected:
  // In rowid order the rows are NULL, 42, 2.5, 'text', a two-byte blob, and the bytes 0x61 0xff
  // cast to TEXT. Later tests rely on rowid 2 holding 42 and on there being six rows.
  void SetUp() override {
    auto opened = Database::open((dir_ / "t.sqlite3").string());
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_.exec("CREATE TABLE t(v); INSERT INTO t VALUES (NULL),(42),(2.5),('text'),(x'00ff'),"
                         "(CAST(x'61ff' AS TEXT));")
                    .ok());
  }
  testing::TempDir dir_;
  Database db_;
};

TEST_F(SqliteDb, GettersRefuseOtherStorageClasses) {
  auto stmt = db_.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(stmt.ok());
  // row: NULL, INTEGER, REAL, TEXT, BLOB, TEXT with invalid UTF-8
  const bool text_ok[] = {false, false, false, true, false, false};
  // The optional getters also accept NULL, but otherwise refuse the same rows as their plain
  // forms.
  const bool optional_text_ok[] = {true, false, false, true, false, false};
  const bool int_ok[] = {false, true, false, false, false, false};
  const bool optional_int_ok[] = {true, true, false, false, false, false};
  // real() also accepts INTEGER (row 1), while int64() refuses REAL (row 2).
  const bool real_ok[] = {false, true, true, false, false, false};
  for (int row = 0; row < 6; ++row) {
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->text(0).ok(), text_ok[row]) << row;
    EXPECT_EQ(stmt->optional_text(0).ok(), optional_text_ok[row]) << row;
    EXPECT_EQ(stmt->int64(0).ok(), int_ok[row]) << row;
    EXPECT_EQ(stmt->optional_int64(0).ok(), optional_int_ok[row]) << row;
    EXPECT_EQ(stmt->real(0).ok(), real_ok[row]) << row;
  }
  // After the six rows, step() yields false rather than an error.
  EXPECT_FALSE(*stmt->step());
}

TEST_F(SqliteDb, IntegerReadsAsRealAndErrorsNameTheColumn) {
  // The alias gives the column the name that a getter's error text must quote.
  auto stmt = db_.prepare("SELECT v AS progress FROM t WHERE rowid=2");
  ASSERT_TRUE(*stmt->step());
  // Row 2's integer 42 reads back exactly as 42.0.
  EXPECT_EQ(*stmt->real(0), 42.0);
  auto as_text = stmt->text(0);
  ASSERT_FALSE(as_text.ok());
  EXPECT_NE(as_text.error().find("progress"), std::string::npos) << as_text.error();
}

TEST_F(SqliteDb, NumberedParametersAndBindErrors) {
  // The SQL concatenates ?2 then ?1, so binding 1="b" and 2="a" must produce 'ab'. This shows that
  // the numbers, not the binding order, place the values. bind() returns the statement so calls
  // can chain.
  auto ins = db_.prepare("INSERT INTO t VALUES (?2 || ?1)");
  ins->bind(1, "b").bind(2, "a");
  ASSERT_TRUE(ins->run().ok());
  auto sel = db_.prepare("SELECT v FROM t WHERE v='ab'");
  EXPECT_TRUE(*sel->step());

  auto bad = db_.prepare("SELECT ?1");
  // bind() returns nothing to check, so an out-of-range index must surface as a failed step().
  bad->bind(5, int64_t{1});  // out of range: reported by the step
  EXPECT_FALSE(bad->step().ok());
}

TEST_F(SqliteDb, EveryConnectionEnforcesForeignKeysAndWaitsForLocks) {
  auto second = Database::open((dir_ / "t.sqlite3").string());
  ASSERT_TRUE(second.ok());
  auto fk = second->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(*fk->step());
  EXPECT_EQ(*fk->int64(0), 1);
  auto synchronous = second->prepare("PRAGMA synchronous");
  ASSERT_TRUE(*synchronous->step());
  // In SQLite, synchronous value 1 is NORMAL.
  EXPECT_EQ(*synchronous->int64(0), 1) << "NORMAL";

  // A writer waits while another connection holds the write lock...
  ASSERT_TRUE(db_.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (7);").ok());
  // db_ holds the write lock for 300 ms. The second connection's insert must wait through this
  // rather than fail at once.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(db_.exec("COMMIT").ok());
  });
  const auto waited = second->exec("INSERT INTO t VALUES (8)");
  releaser.join();
  EXPECT_TRUE(waited.ok()) << waited.error();

  // ...for five seconds, and then fails.
  ASSERT_TRUE(db_.exec("BEGIN IMMEDIATE").ok());
  // With db_ holding the lock and never releasing it, the insert should give up only after the
  // whole five-second wait.
  const auto start = std::chrono::steady_clock::now();
  const auto refused = second->exec("INSERT INTO t VALUES (9)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("locked"), std::string::npos) << refused.error();
  // Ends db_'s transaction so the fixture can close with no transaction open.
  EXPECT_TRUE(db_.exec("ROLLBACK").ok());
}

// Whatever way a transaction's body ends, only an explicit commit keeps its
// writes, and the connection is never left inside the transaction.
TEST_F(SqliteDb, TransactionsRollBackOnEveryExitButCommit) {
  // Each call prepares a fresh count, so it sees the current state of the table.
  const auto rows = [&] {
    auto stmt = db_.prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(*stmt->step());
    return *stmt->int64(0);
  };
  const int64_t before = rows();
  const auto insert = [&] { return db_.exec("INSERT INTO t VALUES (1)"); };

  EXPECT_FALSE(in_transaction(db_, [&]() -> Status {
                 if (auto s = insert(); !s) return s;
                 return fail("refused half-way");
               }).ok());
  EXPECT_EQ(rows(), before);
  // A nonzero autocommit flag means no transaction is open on the connection.
  EXPECT_TRUE(sqlite3_get_autocommit(db_.handle()));

  EXPECT_THROW(in_transaction(db_, [&]() -> Status {
                 EXPECT_TRUE(insert().ok());
                 throw std::runtime_error("thrown half-way");
               }),
               std::runtime_error);
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(sqlite3_get_autocommit(db_.handle())) << "no transaction is left open";

  {
    // This transaction goes out of scope without commit(), and its insert must be undone.
    auto dropped = Transaction::begin(db_);
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE(insert().ok());
  }
  EXPECT_EQ(rows(), before);

  // in_transaction commits when the body returns an ok Status.
  ASSERT_TRUE(in_transaction(db_, insert).ok());
  EXPECT_EQ(rows(), before + 1);
  auto committed = Transaction::begin(db_);
  ASSERT_TRUE(committed.ok());
  ASSERT_TRUE(committed->commit().ok());
  // A second commit() on the same transaction must fail.
  EXPECT_FALSE(committed->commit().ok()) << "committed once";
  EXPECT_TRUE(sqlite3_get_autocommit(db_.handle()));
}

// Counting allocations puts every connection's every allocation behind one
// process-wide mutex; a counter that stays at zero shows it is off.
// A statement is compiled once per connection and handed out again: its next
// holder must find it without the bindings and the open read of the last one.
TEST_F(SqliteDb, AReusedStatementCarriesNoBindingsNorAnOpenRead) {
  {
    auto stmt = db_.prepare("SELECT ?1");
    ASSERT_TRUE(stmt.ok());
    stmt->bind(1, int64_t{5});
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->int64(0), 5);
  }
  {
    // The same SQL text gets the connection's cached statement back. With nothing bound, ?1 must
    // read NULL.
    auto stmt = db_.prepare("SELECT ?1");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(*stmt->step());
    EXPECT_TRUE(stmt->is_null(0)) << "the last holder's value is still bound";
  }

  // Opened before the partial read, so its later write tests that a cached statement sees fresh
  // data.
  auto other = Database::open((dir_ / "t.sqlite3").string());
  ASSERT_TRUE(other.ok());
  {
    auto rows = db_.prepare("SELECT v FROM t ORDER BY rowid");
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(*rows->step());  // left part-way through
    EXPECT_FALSE(db_.is_idle());
  }
  EXPECT_TRUE(db_.is_idle()) << "a statement given back part-way still holds its read";
  // A write from elsewhere is seen by the next use, and by nothing stale.
  ASSERT_TRUE(other->exec("INSERT INTO t VALUES (7)").ok());
  auto rows = db_.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.ok());
  int seen = 0;
  while (*rows->step()) ++seen;
  // The fixture's six rows plus the one inserted by other give seven.
  EXPECT_EQ(seen, 7);
}

TEST_F(SqliteDb, AConnectionInsideATransactionIsNotIdle) {
  EXPECT_TRUE(db_.is_idle());
  // Even a deferred BEGIN with no statement running makes the connection not idle.
  ASSERT_TRUE(db_.exec("BEGIN").ok());
  EXPECT_FALSE(db_.is_idle());
  ASSERT_TRUE(db_.exec("ROLLBACK").ok());
  EXPECT_TRUE(db_.is_idle());
}

TEST_F(SqliteDb, ConnectionsDoNotCountAllocationsBehindOneLock) {
  auto second = Database::open((dir_ / "t.sqlite3").string());
  ASSERT_TRUE(second.ok()) << second.error();
  // A 100,000-byte blob written by one connection and read by another makes both allocate memory.
  ASSERT_TRUE(second->exec("INSERT INTO t VALUES (randomblob(100000));").ok());
  auto stmt = db_.prepare("SELECT length(v) FROM t");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->run().ok());
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST(SqliteOpen, FailureIsTheDatabaseText) {
  testing::TempDir dir;
  // The parent folder does not exist, so the error must carry SQLite's own "unable to open" text.
  auto r = Database::open((dir / "missing-folder/x.sqlite3").string());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("unable to open"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace yelt
