#include "jobs/preview/preview.h"

#include <gtest/gtest.h>

#include "../jobs/job_fixture.h"

namespace yelt {
namespace {
namespace fs = std::filesystem;
using testing::exec_ok;
using testing::insert_job;
using testing::write_file;

class Preview : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::open_store_at(dir_ / "data/jobs.sqlite3");
    ASSERT_TRUE(store_);
    db_ = testing::open_raw(dir_ / "data/jobs.sqlite3");
    ws_ = store_->workspace_root;
  }
  void add_job(const std::string& id, const std::string& status, const std::string& format, const fs::path& output) {
    insert_job(db_, id, status);
    exec_ok(db_, "UPDATE jobs SET dst_format='" + format + "', output='" + output.string() + "' WHERE job_id='" + id + "'");
  }
  std::string header(const PreviewResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return "<none>";
  }
  testing::TempDir dir_;
  std::shared_ptr<JobStore> store_;
  Database db_;
  fs::path ws_;
};

TEST_F(Preview, ServesReadyOutputsWithTheirTypes) {
  const fs::path tiles = ws_ / "job-t/1/out";
  write_file(tiles / "tileset.json", "{\"asset\":{}}");
  write_file(tiles / "tiles/0.b3dm", "b3dm");
  write_file(tiles / "root", "a file named root");
  add_job("job-t", "ready", "3dtiles", tiles);
  write_file(ws_ / "job-g/1/model.gltf", "{}");
  write_file(ws_ / "job-g/1/buffer.bin", "bin");
  add_job("job-g", "succeeded", "gltf", ws_ / "job-g/1/model.gltf");
  write_file(ws_ / "job-b/1/city.glb", "glTF");
  add_job("job-b", "ready", "GLB", ws_ / "job-b/1/city.glb");

  struct Case {
    const char* path;
    const char* body;
    const char* type;
  } cases[] = {
      {"/job-t/tileset.json", "{\"asset\":{}}", "application/json"},
      {"/job-t/tiles/0.b3dm", "b3dm", "application/octet-stream"},
      {"/job-t/tiles%2F0.b3dm", "b3dm", "application/octet-stream"},
      {"/job-t/root", "a file named root", "application/octet-stream"},
      {"/job-t/tiles/./0.b3dm", "b3dm", "application/octet-stream"},
      {"/job-g/root", "{}", "application/json"},
      {"/job-g/buffer.bin", "bin", "application/octet-stream"},
      {"/job-b//root/", "glTF", "model/gltf-binary"},
      {"/job%2Db/root", nullptr, nullptr},  // job-b spelled with an escape: "%2D" is "-"
  };
  for (const auto& c : cases) {
    const PreviewResponse r = serve_preview(*store_, c.path);
    if (!c.body) {
      EXPECT_EQ(r.status, 200) << c.path << ": " << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 200) << c.path << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.path;
    ASSERT_EQ(r.headers.size(), 3u) << c.path;
    EXPECT_EQ(r.headers[0], std::make_pair(std::string("Content-Type"), std::string(c.type))) << c.path;
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  }
}

TEST_F(Preview, RefusesEverythingOutsideAReadyPreviewableOutput) {
  const fs::path tiles = ws_ / "job-t/1/out";
  write_file(tiles / "tileset.json", "{}");
  fs::create_directories(tiles / "sub");
  write_file(ws_ / "secret.txt", "secret");
  fs::create_symlink(ws_ / "secret.txt", tiles / "escape.json");
  add_job("job-t", "ready", "3dtiles", tiles);
  write_file(ws_ / "job-b/1/city.glb", "glTF");
  add_job("job-b", "ready", "glb", ws_ / "job-b/1/city.glb");
  for (const char* status : {"failed", "running", "cancelled", "READY"}) {
    add_job(std::string("job-") + status, status, "glb", ws_ / "job-b/1/city.glb");
  }
  add_job("job-obj", "ready", "obj", ws_ / "job-b/1/city.glb");

  struct Case {
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"/", 400, "missing job id"},
      {"//", 400, "missing job id"},
      {"", 400, "missing job id"},
      {"/job-none", 404, "preview job was not found"},
      {"/job-none/root", 404, "preview job was not found"},
      {"/job-b", 404, "invalid preview asset path"},
      {"/job-b/", 404, "invalid preview asset path"},
      {"/job-failed/root", 404, "preview is available only for validated artifacts"},
      {"/job-running/root", 404, "preview is available only for validated artifacts"},
      {"/job-cancelled/root", 404, "preview is available only for validated artifacts"},
      {"/job-READY/root", 404, "preview is available only for validated artifacts"},
      {"/job-obj/root", 404, "preview is not available for this output format"},
      {"/job-t/../x", 404, "invalid preview asset path"},
      {"/job-t/%2E%2E/%2E%2E/secret.txt", 404, "invalid preview asset path"},
      {"/job-t/./tileset.json", 404, "invalid preview asset path"},
      {"/job-t/a%5C..%5Cx", 404, "invalid preview asset path"},
      {"/job-t/C:/x", 404, "invalid preview asset path"},
      {"/job-t/escape.json", 404, "preview asset escapes the output directory"},
      {"/job-t/tiles/9.b3dm", 404, "open preview asset tiles/9.b3dm: No such file or directory"},
      {"/job-t/sub", 404, "read preview asset " + (fs::canonical(tiles) / "sub").string() + ": Is a directory"},
      {"/job-b/buffer.bin", 404, "single-file preview has no external assets"},
  };
  for (const auto& c : cases) {
    const PreviewResponse r = serve_preview(*store_, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    if (c.status == 400) {
      EXPECT_TRUE(r.headers.empty());
    } else {
      EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8") << c.path;
      EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*") << c.path;
    }
  }
}

TEST_F(Preview, MissingOutputsAndAPoisonedStoreAreTextAnswers) {
  add_job("job-gone", "ready", "3dtiles", ws_ / "job-gone/1/out");
  const PreviewResponse dir = serve_preview(*store_, "/job-gone/tileset.json");
  EXPECT_EQ(dir.body.rfind("open preview directory " + (ws_ / "job-gone/1/out").string() + ": ", 0), 0u) << dir.body;
  add_job("job-nofile", "ready", "glb", ws_ / "job-nofile/1/x.glb");
  const PreviewResponse root = serve_preview(*store_, "/job-nofile/root");
  EXPECT_EQ(root.body.rfind("open preview output ", 0), 0u) << root.body;

  store_->db.poison_for_testing();
  const PreviewResponse poisoned = serve_preview(*store_, "/job-gone/root");
  EXPECT_EQ(poisoned.status, 404);
  EXPECT_EQ(poisoned.body, "jobs database lock poisoned");
}

}  // namespace
}  // namespace yelt
