/*
 * Checks serve_preview, which answers a path of the form /job-id/asset from the job store. For a
 * job whose status is ready or succeeded, a 3dtiles folder, a .gltf with its siblings or a .glb is
 * streamed through an open descriptor with three headers. Anything else gets a status and a
 * plain-text reason. The fixture inserts job rows that point at files written under the workspace,
 * and each case compares the status, body, headers and streamed bytes.
 */
#include "jobs/preview/preview.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/job_fixture.h"

namespace yelt {
namespace {
namespace fs = std::filesystem;
using testing::insert_job;
using testing::write_file;

class Preview : public testing::JobStoreTest {
 protected:
  void add_job(const std::string& id, const std::string& status, const std::string& format, const fs::path& output) {
    insert_job(db_, id, {.status = status, .format = format, .output = output});
  }
  std::string header(const PreviewResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return "<none>";
  }
  // What the page receives: the streamed file, or the refusal's text.
  static std::string received(const PreviewResponse& r) {
    if (!r.file.is_open()) return r.body;
    std::string out;
    char buf[4096];
    off_t at = 0;
    // pread reads at an explicit offset and leaves the descriptor's own position alone, so reading
    // here does not move where any later reader of the same descriptor starts.
    for (ssize_t n; (n = ::pread(r.file.fd(), buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    return out;
  }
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

  // For a folder output, every segment after the job id names a file inside it, so a file named
  // root is just a file. For a .gltf or .glb output, root means the output file itself, and a
  // gltf's siblings such as buffer.bin are served from beside it. %2F decodes to a separator,
  // doubled and trailing slashes are ignored, and the format matches in any case (GLB).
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
    // A null body marks a case where only success is checked: the escaped job id must still
    // resolve.
    if (!c.body) {
      EXPECT_EQ(r.status, 200) << c.path << ": " << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 200) << c.path << ": " << r.body;
    EXPECT_EQ(received(r), c.body) << c.path;
    EXPECT_TRUE(r.body.empty()) << c.path;
    EXPECT_EQ(r.file.size(), std::string(c.body).size()) << c.path;
    // Exactly three headers, with Content-Type first; the other two are looked up by name.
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
  // The status must match exactly, so READY in capitals is refused, although GLB in capitals was
  // accepted as a format above.
  for (const char* status : {"failed", "running", "cancelled", "READY"}) {
    add_job(std::string("job-") + status, status, "glb", ws_ / "job-b/1/city.glb");
  }
  add_job("job-obj", "ready", "obj", ws_ / "job-b/1/city.glb");
  ASSERT_EQ(::mkfifo((tiles / "pipe.b3dm").c_str(), 0600), 0);

  // Refusals cover a missing job id (400), an unknown job, a job that is not ready or whose format
  // has no preview, and a path with .. or . segments, an escaped .. or backslash, or a drive
  // letter. They also cover a symlink leading out of the folder, and an asset that is missing, is
  // a directory or is not a regular file.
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
      // A FIFO is refused at once rather than holding a worker until a writer comes.
      {"/job-t/pipe.b3dm", 404, "read preview asset " + (fs::canonical(tiles) / "pipe.b3dm").string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    const PreviewResponse r = serve_preview(*store_, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_FALSE(r.file.is_open()) << c.path;
    // 400 answers carry no headers at all; every 404 is plain text that still allows any origin.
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
  // A ready job whose output folder is gone answers with the failed open and its path; only the
  // prefix is compared, because the error text that follows comes from the system.
  EXPECT_EQ(dir.body.rfind("open preview directory " + (ws_ / "job-gone/1/out").string() + ": ", 0), 0u) << dir.body;
  add_job("job-nofile", "ready", "glb", ws_ / "job-nofile/1/x.glb");
  const PreviewResponse root = serve_preview(*store_, "/job-nofile/root");
  EXPECT_EQ(root.body.rfind("open preview output ", 0), 0u) << root.body;

  // Once the store's lock is poisoned, the lookup answers 404 with this fixed text.
  store_->db.poison_for_testing();
  const PreviewResponse poisoned = serve_preview(*store_, "/job-gone/root");
  EXPECT_EQ(poisoned.status, 404);
  EXPECT_EQ(poisoned.body, "jobs database lock poisoned");
}

TEST_F(Preview, AServedFileIsStreamedFromAnOpenCloseOnExecDescriptor) {
  const fs::path tiles = ws_ / "job-t/1/out";
  std::string big(3 * 1024 * 1024 + 17, 'x');
  // 3 MiB and 17 bytes, more than one 4096-byte read, with a letter every 4099 bytes, so chunks
  // read at the wrong offset or in the wrong order would not match.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  write_file(tiles / "tiles/big.pnts", big);
  add_job("job-t", "ready", "3dtiles", tiles);
  PreviewResponse r = serve_preview(*store_, "/job-t/tiles/big.pnts");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.file.is_open());
  EXPECT_EQ(r.file.size(), big.size());
  EXPECT_EQ(received(r), big);
  // Close-on-exec keeps a process started later from inheriting the descriptor, and the descriptor
  // must be in blocking mode.
  EXPECT_EQ(::fcntl(r.file.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(r.file.fd(), F_GETFL) & O_NONBLOCK, 0);

  // The descriptor closes with the answer unless it is handed on.
  const int fd = r.file.fd();
  { PreviewResponse moved = std::move(r); }
  // fcntl on a closed descriptor returns -1, so this shows that the move carried ownership and the
  // moved-to answer closed the descriptor when it left scope.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace yelt
