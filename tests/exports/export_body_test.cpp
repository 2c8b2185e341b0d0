/*
 * Drives the single, batch and reveal export entry points against a job store that holds planted
 * jobs, and checks both the files that land on disk and the rows in export_events. A request that
 * is refused (signed out, blank destination, missing or unready job) leaves no event row. A copy
 * that fails, such as a conflict, is recorded as a failed row carrying its code.
 */
#include "jobs/exports/export_artifact.h"

#include <gtest/gtest.h>

#include "support/job_fixture.h"
#include "auth/auth_state.h"
#include "common/clock.h"
#include "support/signed_in.h"

namespace yelt {
namespace {
namespace fs = std::filesystem;
using testing::count;
using testing::exec_ok;
using testing::insert_job;
using testing::plant_job_with_output;
using testing::read_file;
using testing::text_of;
using testing::write_file;

// The fixture sits on the shared job store; events() counts every export_events row, and the
// refusal tests expect that count to stay at zero.
class ExportBodies : public testing::JobStoreTest {
 protected:
  void sign_in() { testing::sign_in(auth_); }
  int64_t events() { return count(db_, "SELECT count(*) FROM export_events"); }

  AuthState auth_{"http://127.0.0.1:9"};
  // The fixture does not create this folder, so a test can check whether an export made it.
  fs::path out_ = dir_ / "out";
};

TEST_F(ExportBodies, SignedOutIsRefusedBeforeAnythingIsTouched) {
  plant_job_with_output(db_, ws_, "job-1");
  auto single = export_artifact_body({"job-1", (out_ / "a.glb").string(), false}, *store_, auth_);
  EXPECT_EQ(single.error(), "AUTH_REQUIRED: 请先登录后再保存到本地");
  auto batch = export_batch_body({{"job-1"}, out_.string(), false}, *store_, auth_);
  EXPECT_EQ(batch.error(), "AUTH_REQUIRED: 请先登录后再保存到本地");
  // While signed out, neither call creates the destination folder or records an event.
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_EQ(events(), 0);
}

TEST_F(ExportBodies, SingleExportCopiesAndRecordsTheSubject) {
  sign_in();
  plant_job_with_output(db_, ws_, "job-1", {.status = "succeeded"});
  auto r = export_artifact_body({"job-1", (out_ / "city.glb").string(), false}, *store_, auth_);
  ASSERT_TRUE(r.ok()) << r.error();
  // Only the prefix of the generated id is fixed.
  EXPECT_EQ(r->export_id.rfind("export-", 0), 0u);
  EXPECT_EQ(r->destination, (out_ / "city.glb").string());
  // The subject is the account that sign_in() set up; nothing in the request names it.
  EXPECT_EQ(r->subject_id, "user-42");
  EXPECT_EQ(r->message, "已保存到本地");
  EXPECT_EQ(read_file(out_ / "city.glb"), "artifact of job-1");
  // A success stores an empty error_code, so the concatenation ends with a bare separator.
  EXPECT_EQ(text_of(db_, "SELECT status||'|'||subject_id||'|'||error_code FROM export_events"), "exported|user-42|");

  // A second export without overwrite conflicts and records the failure's code.
  auto again = export_artifact_body({"job-1", (out_ / "city.glb").string(), false}, *store_, auth_);
  EXPECT_EQ(again.error(), "OUTPUT_CONFLICT: 输出已存在: " + (out_ / "city.glb").string());
  // Unlike a refusal, a conflict is a failed copy, and its row keeps only the code before the
  // colon.
  EXPECT_EQ(count(db_, "SELECT count(*) FROM export_events WHERE status='failed' AND error_code='OUTPUT_CONFLICT'"), 1);
}

TEST_F(ExportBodies, SingleExportRefusalsWriteNoRow) {
  sign_in();
  const fs::path output = plant_job_with_output(db_, ws_, "job-r", {.status = "running"});
  // The status must match exactly: "Ready" is refused just like "running", even though this job
  // has an output on record.
  insert_job(db_, "job-R", {.status = "Ready", .output = output});
  struct Case {
    ExportRequest request;
    std::string error;
  } cases[] = {
      {{"job-r", "   ", false}, "OUTPUT_PERMISSION_DENIED: 未选择导出位置"},
      // An ideographic and a no-break space are white space too.
      {{"job-r", "\u3000\u00a0", false}, "OUTPUT_PERMISSION_DENIED: 未选择导出位置"},
      {{"job-none", (out_ / "x.glb").string(), false}, "ARTIFACT_NOT_READY: 任务不存在"},
      {{"job-r", (out_ / "x.glb").string(), false}, "ARTIFACT_NOT_READY: 任务尚未生成可导出产物"},
      {{"job-R", (out_ / "x.glb").string(), false}, "ARTIFACT_NOT_READY: 任务尚未生成可导出产物"},
  };
  // Every case fails before any copy, so none of them writes a row.
  for (const auto& c : cases) EXPECT_EQ(export_artifact_body(c.request, *store_, auth_).error(), c.error);
  EXPECT_EQ(events(), 0);
}

TEST_F(ExportBodies, BatchNamesEachJobAndGoesOnAfterAFailedCopy) {
  sign_in();
  for (const char* id : {"job-a", "job-b", "job-c"}) {
    plant_job_with_output(db_, ws_, id, {}, "out.glb");
  }
  // Batch names go by position, so job-a, job-b and job-c aim at city.glb, city-2.glb and
  // city-3.glb. This file makes job-b conflict, and job-c still takes city-3.glb.
  write_file(out_ / "city-2.glb", "already there");
  auto r = export_batch_body({{"job-a", "job-b", "job-c"}, out_.string(), false}, *store_, auth_);
  ASSERT_TRUE(r.ok()) << r.error();
  // The batch call itself succeeds; success false, with counts 2 and 1, reports the partial
  // outcome.
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->exported, 2u);
  EXPECT_EQ(r->failed, 1u);
  ASSERT_EQ(r->results.size(), 3u);
  EXPECT_TRUE(r->results[0].success);
  EXPECT_FALSE(r->results[1].success);
  EXPECT_EQ(r->results[1].message.rfind("OUTPUT_CONFLICT: 输出已存在: ", 0), 0u);
  EXPECT_EQ(read_file(out_ / "city.glb"), "artifact of job-a");
  EXPECT_EQ(read_file(out_ / "city-2.glb"), "already there");
  EXPECT_EQ(read_file(out_ / "city-3.glb"), "artifact of job-c");
  // Each job in the batch gets its own export id, the failed one included.
  EXPECT_EQ(count(db_, "SELECT count(DISTINCT export_id) FROM export_events"), 3);
  EXPECT_EQ(text_of(db_, "SELECT error_code FROM export_events WHERE job_id='job-b'"), "OUTPUT_CONFLICT");
}

TEST_F(ExportBodies, BatchChecksEveryJobBeforeCopying) {
  sign_in();
  const fs::path output = plant_job_with_output(db_, ws_, "job-a", {.input = "/in/a.obj"}, "out.glb");
  insert_job(db_, "job-run", {.status = "running", .input = "/in/b.obj", .output = output});
  // An empty job list and a blank or white-space folder share one message, and none of these
  // creates out_.
  EXPECT_EQ(export_batch_body({{}, out_.string(), false}, *store_, auth_).error(),
            "OUTPUT_PERMISSION_DENIED: 批量导出缺少任务或目标文件夹");
  EXPECT_EQ(export_batch_body({{"job-a"}, "  ", false}, *store_, auth_).error(),
            "OUTPUT_PERMISSION_DENIED: 批量导出缺少任务或目标文件夹");
  EXPECT_EQ(export_batch_body({{"job-a"}, "\u3000", false}, *store_, auth_).error(),
            "OUTPUT_PERMISSION_DENIED: 批量导出缺少任务或目标文件夹");
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_EQ(export_batch_body({{"job-a", "job-run"}, out_.string(), false}, *store_, auth_).error(),
            "ARTIFACT_NOT_READY: 任务尚未生成可导出产物: job-run");
  // Readiness is checked for every job before any copy but after the folder is made, so out_
  // exists yet stays empty and no row is written.
  EXPECT_TRUE(fs::is_directory(out_));
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_EQ(events(), 0);
  // A regular file standing where the folder should be makes folder creation fail.
  write_file(dir_ / "a-file", "x");
  EXPECT_EQ(export_batch_body({{"job-a"}, (dir_ / "a-file").string(), false}, *store_, auth_)
                .error()
                .rfind("OUTPUT_PERMISSION_DENIED: 创建导出文件夹失败: ", 0),
            0u);
}

TEST_F(ExportBodies, RevealFindsTheNewestExportedCopy) {
  // With no rows at all, the reveal fails with its not-found message.
  EXPECT_EQ(reveal_exported_output_body("job-1", *store_).error(), "没有找到已导出的本地产物");
  // Values follow table order: export_id, job_id, subject_id, destination, status, error_code,
  // created_at, finished_at. The failed row is newer, 9 against 5.
  exec_ok(db_, "INSERT INTO export_events VALUES ('export-1','job-1','u','" + (out_ / "gone.glb").string() +
                   "','exported','',5,5),('export-2','job-1','u','/x','failed','E',9,9)");
  // The failed row is skipped, so the reveal picks export-1 and then fails because its file was
  // never written.
  EXPECT_EQ(reveal_exported_output_body("job-1", *store_).error(), "output does not exist: " + (out_ / "gone.glb").string());
}

}  // namespace
}  // namespace yelt
