/*
 * Tests WorkerConnections, which hands out a database connection for a file path with take and
 * accepts it back with give_back. Before each test the fixture creates two database files, each
 * holding an empty table t. The tests check two things. A connection given back while inside an
 * open transaction must not be handed on still inside it. A connection given back for one path
 * must never be taken for the other.
 */
#include "jobs/store/worker_connections.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace yelt {
namespace {

int64_t count_rows(Database& db) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM t");
  // Returns -1 when the query cannot be prepared or stepped, so a failed read is not mistaken for
  // an empty table.
  return stmt && *stmt->step() ? *stmt->int64(0) : -1;
}

class WorkerConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto* path : {&first_, &second_}) {
      auto db = Database::open(*path);
      ASSERT_TRUE(db.ok()) << db.error();
      ASSERT_TRUE(db->exec("CREATE TABLE t(v)").ok());
    }
  }
  testing::TempDir dir_;
  // Members are built in declaration order, so dir_ exists before these paths are formed from it.
  const std::string first_ = (dir_ / "first.sqlite3").string();
  const std::string second_ = (dir_ / "second.sqlite3").string();
  WorkerConnections connections_;
};

// A job that ended inside a transaction must not hand it to the next job,
// whose writes would then never be committed.
TEST_F(WorkerConnectionsTest, AConnectionLeftInsideATransactionIsNotHandedOn) {
  auto db = connections_.take(first_);
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_TRUE(db->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)").ok());
  connections_.give_back(first_, std::move(*db));

  auto next = connections_.take(first_);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(next->is_idle());
  ASSERT_TRUE(next->exec("INSERT INTO t VALUES (2)").ok());
  auto reader = Database::open(first_);
  ASSERT_TRUE(reader.ok());
  // One row means the first write was dropped and the second committed. Two rows would mean the
  // leftover transaction was committed, and zero would mean the second write joined a transaction
  // that never ended.
  EXPECT_EQ(count_rows(*reader), 1) << "the next job's write is not committed, or the last one's half is";
}

TEST_F(WorkerConnectionsTest, AConnectionGoesOnlyToTheFileItWasOpenedFor) {
  auto db = connections_.take(first_);
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)").ok());
  connections_.give_back(first_, std::move(*db));

  auto other = connections_.take(second_);
  ASSERT_TRUE(other.ok()) << other.error();
  // Zero rows shows the connection that wrote to the first file was not reused for the second.
  EXPECT_EQ(count_rows(*other), 0);
  auto again = connections_.take(first_);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(count_rows(*again), 1);
}

}  // namespace
}  // namespace yelt
