// A job store on a real jobs.sqlite3 in a fresh folder, with helpers to
// plant rows the way earlier runs would have left them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/sqlite_db.h"
#include "jobs/store/job_rows.h"
#include "jobs/store/job_store.h"
#include "support/polling.h"
#include "support/temp_dir.h"

namespace yelt::testing {

inline std::shared_ptr<JobStore> open_store_at(const std::filesystem::path& db_path) {
  auto store = open_job_store(db_path.string(), "yelt-cli");
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error());
  return store.ok() ? *store : nullptr;
}

inline Database open_raw(const std::filesystem::path& db_path) {
  auto db = Database::open(db_path.string());
  EXPECT_TRUE(db.ok());
  return std::move(*db);
}

inline void exec_ok(Database& db, const std::string& sql) {
  auto st = db.exec(sql);
  ASSERT_TRUE(st.ok()) << st.error() << "\n" << sql;
}

// A job row as an earlier run would have left it.
struct PlantedJob {
  std::string status = "ready";
  std::string format = "glb";
  std::string input = "/in/city.obj";
  std::filesystem::path output = {};  // empty: no output yet
  int64_t created_at = 100;
};

inline void insert_job(Database& db, const std::string& id, const PlantedJob& job) {
  auto stmt = db.prepare(
      "INSERT INTO jobs(job_id,input,output,dst_format,src_format,overwrite,request_json,status,created_at) "
      "VALUES (?1,?2,?3,?4,NULL,0,'{}',?5,?6)");
  ASSERT_TRUE(stmt.ok());
  stmt->bind(1, id).bind(2, job.input).bind(3, job.output.string()).bind(4, job.format).bind(5, job.status);
  stmt->bind(6, job.created_at);
  ASSERT_TRUE(stmt->run().ok());
}

inline void insert_job(Database& db, const std::string& id, const std::string& status, int64_t created_at = 100) {
  insert_job(db, id, PlantedJob{.status = status, .created_at = created_at});
}

// A job whose private output exists at <workspace>/<id>/1/<name>: a file that
// holds "artifact of <id>", or for 3D Tiles a folder with its tileset.json.
// Answers the output's path.
inline std::filesystem::path plant_job_with_output(Database& db, const std::filesystem::path& workspace,
                                                   const std::string& id, PlantedJob job = {},
                                                   const std::string& name = "city.glb") {
  job.output = workspace / id / "1" / name;
  if (job.format == "3dtiles") {
    write_file(job.output / "tileset.json", "{}");
  } else {
    write_file(job.output, "artifact of " + id);
  }
  insert_job(db, id, job);
  return job.output;
}

inline int64_t count(Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  EXPECT_TRUE(*stmt->step());
  return *stmt->int64(0);
}

// A test with a job store opened on data/jobs.sqlite3 in a fresh folder and a
// second, raw connection to the same file.
class JobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store_at(dir_ / "data/jobs.sqlite3");
    ASSERT_TRUE(store_);
    db_ = open_raw(dir_ / "data/jobs.sqlite3");
    ws_ = store_->workspace_root;
  }

  TempDir dir_;
  std::shared_ptr<JobStore> store_;
  Database db_;
  std::filesystem::path ws_;
};

// Whether the job's thread still runs: its cancel flag is registered.
inline bool job_thread_running(JobStore& store, const std::string& job_id) {
  auto g = store.cancel_registry->entries.lock();
  return g && (*g)->count(job_id) > 0;
}

// Nothing may outlive a test: asks every registered job thread to stop (its
// engine is killed) and waits until each has ended.
inline void stop_job_threads(JobStore& store) {
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> ids;
    if (auto g = store.cancel_registry->entries.lock()) {
      for (const auto& [id, flag] : **g) {
        flag->store(true);
        ids.push_back(id);
      }
    }
    for (const auto& id : ids) {
      EXPECT_TRUE(eventually([&] { return !job_thread_running(store, id); })) << "thread of " << id << " still runs";
    }
  }
}

inline std::string text_of(Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  if (!stmt.ok() || !*stmt->step()) return "<no row>";
  auto t = stmt->text(0);
  return t.ok() ? *t : "<" + t.error() + ">";
}

}  // namespace yelt::testing
