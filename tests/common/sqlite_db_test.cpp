#include "common/sqlite_db.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace yelt {
namespace {

class SqliteDb : public ::testing::Test {
 protected:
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
  const bool optional_text_ok[] = {true, false, false, true, false, false};
  const bool int_ok[] = {false, true, false, false, false, false};
  const bool optional_int_ok[] = {true, true, false, false, false, false};
  const bool real_ok[] = {false, true, true, false, false, false};
  for (int row = 0; row < 6; ++row) {
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->text(0).ok(), text_ok[row]) << row;
    EXPECT_EQ(stmt->optional_text(0).ok(), optional_text_ok[row]) << row;
    EXPECT_EQ(stmt->int64(0).ok(), int_ok[row]) << row;
    EXPECT_EQ(stmt->optional_int64(0).ok(), optional_int_ok[row]) << row;
    EXPECT_EQ(stmt->real(0).ok(), real_ok[row]) << row;
  }
  EXPECT_FALSE(*stmt->step());
}

TEST_F(SqliteDb, IntegerReadsAsRealAndErrorsNameTheColumn) {
  auto stmt = db_.prepare("SELECT v AS progress FROM t WHERE rowid=2");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->real(0), 42.0);
  auto as_text = stmt->text(0);
  ASSERT_FALSE(as_text.ok());
  EXPECT_NE(as_text.error().find("progress"), std::string::npos) << as_text.error();
}

TEST_F(SqliteDb, NumberedParametersAndBindErrors) {
  auto ins = db_.prepare("INSERT INTO t VALUES (?2 || ?1)");
  ins->bind(1, "b").bind(2, "a");
  ASSERT_TRUE(ins->run().ok());
  auto sel = db_.prepare("SELECT v FROM t WHERE v='ab'");
  EXPECT_TRUE(*sel->step());

  auto bad = db_.prepare("SELECT ?1");
  bad->bind(5, int64_t{1});  // out of range: reported by the step
  EXPECT_FALSE(bad->step().ok());
}

TEST_F(SqliteDb, EveryConnectionEnforcesForeignKeysAndWaitsForLocks) {
  auto second = Database::open((dir_ / "t.sqlite3").string());
  ASSERT_TRUE(second.ok());
  auto fk = second->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(*fk->step());
  EXPECT_EQ(*fk->int64(0), 1);
  auto timeout = second->prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(*timeout->step());
  EXPECT_EQ(*timeout->int64(0), 5000);
}

TEST(SqliteOpen, FailureIsTheDatabaseText) {
  testing::TempDir dir;
  auto r = Database::open((dir / "missing-folder/x.sqlite3").string());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("unable to open"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace yelt
