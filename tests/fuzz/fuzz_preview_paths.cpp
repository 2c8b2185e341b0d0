// The preview scheme's request paths: the job id and an asset path, both
// percent-encoded as the page sends them. Nothing outside the job's output
// may ever be opened.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "jobs/preview/preview.h"
#include "jobs/store/job_store.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using yelt::testing::write_file;

namespace {

// `dir` is declared first, so it is built before `set_up` uses it and destroyed after `store` lets
// go of the database inside it.
struct Fixture {
  yelt::testing::TempDir dir;
  std::shared_ptr<yelt::JobStore> store;
  fs::path output;
};

// Sets up one ready job, "job-t", whose output holds two plain files and a link, `escape.json`, to
// a file outside the output. Any open that follows the link fails `check`.
void set_up(Fixture& made) {
  auto opened = yelt::open_job_store((made.dir / "data/jobs.sqlite3").string(), "no-engine");
  if (!opened) std::abort();
  made.store = *opened;
  // The path is made canonical so its prefix matches the link-free path that /proc reports for an
  // open file.
  made.output = fs::canonical(made.store->workspace_root) / "job-t" / "1" / "out";
  write_file(made.output / "tileset.json", "{}");
  write_file(made.output / "tiles/0.b3dm", "b3dm");
  write_file(made.dir / "data/secret.txt", "secret");
  fs::create_symlink(made.dir / "data/secret.txt", made.output / "escape.json");
  // The job row is inserted straight through the locked connection. Any setup failure aborts, so a
  // broken fixture cannot pass silently.
  auto db = made.store->db.lock();
  if (!db) std::abort();
  const std::string insert =
      "INSERT INTO jobs(job_id,input,output,dst_format,src_format,overwrite,request_json,status,progress,"
      "created_at,started_at,finished_at) VALUES ('job-t','/in/a.obj','" + made.output.string() +
      "','3dtiles','obj',0,'{}','ready',100,1,2,3)";
  if (!(*db)->exec(insert)) std::abort();
}

// Built once per process; the comma expression runs `set_up` before the fixture's first use.
Fixture& fixture() {
  static Fixture f;
  static const bool ready = (set_up(f), true);
  (void)ready;
  return f;
}

// A response with no open file passes. Otherwise the descriptor's real path, read through
// /proc/self/fd, must start with the output folder plus "/". The slash keeps a sibling such as
// "out2" from matching.
void check(const yelt::PreviewResponse& r) {
  if (!r.file.is_open()) return;
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(r.file.fd());
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) std::abort();
  const std::string opened(target, static_cast<size_t>(n));
  const std::string inside = fixture().output.string() + "/";
  if (opened.compare(0, inside.size(), inside) != 0) std::abort();
}

}  // namespace

// Each input is served twice: as a whole request path, and after the job's id, so it also reaches
// the lookup of asset paths.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  Fixture& f = fixture();
  check(yelt::serve_preview(*f.store, path));
  check(yelt::serve_preview(*f.store, "/job-t/" + path));
  return 0;
}
