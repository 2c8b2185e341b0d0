/*
 * Tests the export_events helpers directly on a scratch SQLite database. record_export_event
 * writes a row, map_export_event_row turns a selected row back into a struct, and the two latest_*
 * reads pick the newest matching row. Each test builds the table from kTable and ends by dropping
 * it, to show that the helpers then report errors rather than empty results.
 */
#include "jobs/exports/export_events.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace yelt {
namespace {

// The raw INSERTs below depend on this column order.
constexpr const char* kTable =
    "CREATE TABLE export_events (export_id TEXT PRIMARY KEY, job_id TEXT NOT NULL, subject_id TEXT NOT NULL, "
    "destination TEXT NOT NULL, status TEXT NOT NULL, error_code TEXT NOT NULL DEFAULT '', created_at INTEGER NOT "
    "NULL, finished_at INTEGER)";

TEST(ExportEvents, RowsAreWrittenAndMappedBack) {
  testing::TempDir dir;
  auto db = Database::open((dir / "e.sqlite3").string());
  ASSERT_TRUE(db->exec(kTable).ok());
  ASSERT_TRUE(record_export_event(*db, "export-1-2", "job-1-2", "user-7", "/out/a.glb", "failed", "OUTPUT_CONFLICT").ok());
  // The mapper receives columns in this selected order, not in table order.
  auto stmt = db->prepare(
      "SELECT export_id,status,error_code,created_at,finished_at,destination FROM export_events WHERE job_id='job-1-2'");
  ASSERT_TRUE(*stmt->step());
  auto row = map_export_event_row(*stmt);
  ASSERT_TRUE(row.ok()) << row.error();
  EXPECT_EQ(row->export_id, "export-1-2");
  EXPECT_EQ(row->error_code, "OUTPUT_CONFLICT");
  EXPECT_EQ(row->destination, "/out/a.glb");
  // A recorded event gets the same timestamp in both columns.
  EXPECT_EQ(row->finished_at, row->created_at);

  *stmt = Statement();  // finish the read before dropping the table
  ASSERT_TRUE(db->exec("DROP TABLE export_events").ok());
  auto failed = record_export_event(*db, "e", "j", "s", "d", "exported", "");
  // The write error is wrapped with a fixed prefix.
  EXPECT_EQ(failed.error().rfind("record export event: ", 0), 0u);
}

// The reads answer the newest row, the later of two in one second, and only
// what they are asked for: the account's own exports, or a successful one.
TEST(ExportEvents, TheNewestRowIsReadForTheAccountOrTheReveal) {
  testing::TempDir dir;
  auto db = Database::open((dir / "e.sqlite3").string());
  ASSERT_TRUE(db->exec(kTable).ok());
  // An empty table gives a successful read with no value, not an error.
  EXPECT_FALSE(latest_export_event(*db, "job-1", "user-7")->has_value());
  EXPECT_FALSE(latest_exported_destination(*db, "job-1")->has_value());
  ASSERT_TRUE(db->exec("INSERT INTO export_events VALUES "
                       "('export-b','job-1','user-7','/out/ok.glb','exported','',100,100),"
                       "('export-a','job-1','user-7','/out/conflict.glb','failed','OUTPUT_CONFLICT',100,100),"
                       "('export-c','job-1','user-8','/out/other.glb','exported','',99,99)")
                  .ok());
  // export-a and export-b share created_at 100. export-a was inserted later and wins, although it
  // sorts before export-b by id.
  auto latest = latest_export_event(*db, "job-1", "user-7");
  ASSERT_TRUE(latest.ok()) << latest.error();
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->export_id, "export-a") << "the later row of the same second";
  EXPECT_EQ((*latest)->error_code, "OUTPUT_CONFLICT");
  // Another account's older row is still that account's own latest.
  EXPECT_EQ((*latest_export_event(*db, "job-1", "user-8"))->export_id, "export-c");
  EXPECT_FALSE(latest_export_event(*db, "job-2", "user-7")->has_value());
  // The destination read skips the failed export-a and answers with export-b's path.
  EXPECT_EQ(latest_exported_destination(*db, "job-1")->value_or(""), "/out/ok.glb");

  ASSERT_TRUE(db->exec("DROP TABLE export_events").ok());
  // With the table gone, both reads fail instead of answering empty.
  EXPECT_FALSE(latest_export_event(*db, "job-1", "user-7").ok());
  EXPECT_FALSE(latest_exported_destination(*db, "job-1").ok());
}

}  // namespace
}  // namespace yelt
