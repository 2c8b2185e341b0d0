/*
 * Turns a staged job output into registry rows. measure_artifact walks the output, refusing links,
 * and hashes every regular file with SHA-256 in parallel. It then sorts the members by relative
 * path and digests them into one artifact digest. write_artifact_rows reads the job's attempts,
 * clears old member rows, replaces the artifact row and inserts one member row per file.
 * register_artifact runs both, with the writes in a transaction of their own; measuring touches no
 * database. The last two functions turn a job-with-artifact query row into JSON.
 */
#include "jobs/artifacts/artifact_registry.h"
#include "jobs/artifacts/output_validation.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>

#include "common/clock.h"
#include "common/errno_text.h"
#include "common/hex_text.h"
#include "common/parallel_indices.h"
#include "common/test_hook.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "jobs/store/job_ids.h"
#include "jobs/path_ops.h"

namespace yelt {
namespace fs = std::filesystem;

namespace {

constexpr size_t kHashBlockBytes = 1048576;

// ctx is null when allocation or SHA-256 initialisation fails; sha256_file checks for this before
// hashing.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestContext() {
    if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  void update(const void* data, size_t n) { EVP_DigestUpdate(ctx, data, n); }
  // The 32-byte digest becomes 64 hex characters.
  std::string finish() {
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    return hex_encode(out);
  }
};

// The path relative to the root, component by component; the whole path when
// it does not lie under the root.
std::string relative_member_path(const fs::path& root, const fs::path& path) {
  // Walks root and path side by side. The tail of path is used only when every root component
  // matched. Root "/out" and path "/out/a/b.glb" give "a/b.glb"; a path outside the root is kept
  // whole.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end() && p != path.end(); ++r, ++p) {
    if (*r != *p) break;
  }
  fs::path rel;
  if (r == root.end()) {
    for (; p != path.end(); ++p) rel /= *p;
  } else {
    rel = path;
  }
  std::string text = path_text(rel);
  std::replace(text.begin(), text.end(), '\\', '/');
  // When path equals root the relative part is empty, so the file's own name stands in. "artifact"
  // is used only when there is no name either.
  if (text.empty()) {
    const fs::path name = path.filename();
    text = name.empty() ? "artifact" : path_text(name);
  }
  return text;
}

}  // namespace

// Reads interrupted by a signal (EINTR) are retried. The byte count saturates at the uint64
// maximum instead of wrapping.
Result<FileDigest> sha256_file(const fs::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail("open artifact member " + path_text(path) + ": " + errno_text(errno));
  DigestContext digest;
  if (!digest.ctx) return fail("read artifact member " + path_text(path) + ": cannot start SHA-256");
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kHashBlockBytes]);
  uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.get(), kHashBlockBytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("read artifact member " + path_text(path) + ": " + errno_text(errno));
    }
    if (got == 0) break;
    digest.update(buffer.get(), static_cast<size_t>(got));
    const auto n = static_cast<uint64_t>(got);
    total = n > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + n;
  }
  return FileDigest{total, digest.finish()};
}

// The walk can stop at its first failure; files listed before that point are still hashed.
Status collect_artifact_members(const fs::path& root, const fs::path& path, std::vector<ArtifactMember>& members) {
  static constexpr ArtifactWalkTexts kTexts{"inspect artifact member", "artifact member is not a file"};
  // The walk lists the files first; hashing them is what takes time, so the
  // files are hashed side by side. The answer stays the one a walk hashing as
  // it goes would give: the first failure in walk order.
  std::vector<fs::path> files;
  const Status walked = walk_artifact_files(path, kTexts, [&](const fs::path& file, const struct stat&) -> Status {
    files.push_back(file);
    return {};
  });
  // Every slot starts as a failure and is overwritten only by its own index's hash. Since the
  // slots are independent, the parallel workers need no lock.
  std::vector<Result<FileDigest>> digests(files.size(), fail(""));
  for_each_index_in_parallel(files.size(), usable_processors(),
                             [&](size_t i) { digests[i] = sha256_file(files[i]); });
  // The first hash failure in walk order wins. Members appended before it stay in the caller's
  // vector.
  for (size_t i = 0; i < files.size(); ++i) {
    if (!digests[i]) return std::move(digests[i]).take_error();
    members.push_back(
        ArtifactMember{relative_member_path(root, files[i]), std::move(digests[i]->sha256), digests[i]->size_bytes});
  }
  // Reached only when every listed file hashed; the walk's own failure, if any, is then answered.
  return walked;
}

// For each member it feeds: the path bytes, a zero byte, the size as 8 little-endian bytes, the
// hex digest text and another zero byte. The separators and the fixed-width size keep one member's
// fields from running into the next. Reordering the members changes the result.
std::string artifact_digest(const std::vector<ArtifactMember>& sorted_members) {
  DigestContext digest;
  for (const auto& m : sorted_members) {
    digest.update(m.relative_path.data(), m.relative_path.size());
    const unsigned char zero = 0;
    digest.update(&zero, 1);
    unsigned char size[8];
    for (int i = 0; i < 8; ++i) size[i] = static_cast<unsigned char>((m.size_bytes >> (8 * i)) & 0xff);
    digest.update(size, sizeof size);
    digest.update(m.sha256.data(), m.sha256.size());
    digest.update(&zero, 1);
  }
  return digest.finish();
}

namespace {

TestHook<const std::string&> g_member_hook;

// Clamps to the int64 maximum, since the database integer columns are signed 64-bit.
int64_t to_db_integer(uint64_t value) {
  return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(value);
}

}  // namespace

// Root is the directory itself, or else the file's parent ("." when there is none), so a single
// file's member path is its name. "/tmp/out/model.glb" gives root "/tmp/out" and member
// "model.glb". An error from is_directory counts as not a directory.
Result<ArtifactContent> measure_artifact(const std::string& job_id, const std::string& format,
                                         const std::string& staged_path, uint64_t size_bytes, bool previewable) {
  const fs::path staged(staged_path);
  std::error_code ec;
  const bool is_directory = fs::is_directory(staged, ec);
  const fs::path root = is_directory ? staged : (staged.has_parent_path() ? staged.parent_path() : fs::path("."));

  ArtifactContent content;
  YELT_TRY_STATUS(collect_artifact_members(root, staged, content.members));
  // Byte-wise order by relative path; artifact_digest depends on exactly this order.
  std::stable_sort(content.members.begin(), content.members.end(),
                   [](const ArtifactMember& a, const ArtifactMember& b) { return a.relative_path < b.relative_path; });
  // Empty directories are refused here, since they yield no members.
  if (content.members.empty()) return fail("artifact contains no files");

  // The id is derived from the job id, so registering the same job again overwrites the artifact
  // row through INSERT OR REPLACE.
  content.artifact_id = artifact_id_for_job(job_id);
  content.job_id = job_id;
  content.kind = is_directory ? "directory" : format;
  content.private_uri = staged_path;
  content.size_bytes = size_bytes;
  content.sha256 = artifact_digest(content.members);
  content.previewable = previewable;
  return content;
}

// Fails when no job row matches, because the attempt number is taken from it.
Status write_artifact_rows(Database& db, const ArtifactContent& content) {
  int64_t attempts = 0;
  {
    auto stmt = db.prepare("SELECT attempts FROM jobs WHERE job_id=?1");
    if (!stmt) return fail("read job attempt: " + stmt.error());
    stmt->bind(1, content.job_id);
    auto row = stmt->step();
    if (!row) return fail("read job attempt: " + row.error());
    if (!*row) return fail(std::string("read job attempt: ") + kNoRowsError);
    auto value = stmt->int64(0);
    if (!value) return fail("read job attempt: " + value.error());
    attempts = *value;
  }
  {
    // Old members are removed first so that re-registering a job does not add its member rows
    // twice.
    auto stmt = db.prepare("DELETE FROM artifact_members WHERE artifact_id=?1");
    if (!stmt) return fail("reset artifact members: " + stmt.error());
    stmt->bind(1, content.artifact_id);
    if (auto ran = stmt->run(); !ran) return fail("reset artifact members: " + ran.error());
  }
  {
    auto stmt = db.prepare(
        "INSERT OR REPLACE INTO artifacts(artifact_id,job_id,attempt_id,kind,private_uri,size_bytes,sha256,"
        "previewable,retention_until,state,created_at)\n"
        "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,'ready',?10)");
    if (!stmt) return fail("register artifact: " + stmt.error());
    stmt->bind(1, content.artifact_id).bind(2, content.job_id).bind(3, attempts).bind(4, content.kind);
    stmt->bind(5, to_valid_utf8(content.private_uri)).bind(6, to_db_integer(content.size_bytes));
    stmt->bind(7, content.sha256).bind(8, content.previewable);
    // retention_until is the creation time plus 604800 seconds (seven days).
    stmt->bind(9, unix_now() + kArtifactRetentionSeconds).bind(10, unix_now());
    if (auto ran = stmt->run(); !ran) return fail("register artifact: " + ran.error());
  }
  auto stmt = db.prepare(
      "INSERT INTO artifact_members(artifact_id,relative_path,size_bytes,sha256,role) VALUES (?1,?2,?3,?4,?5)");
  if (!stmt) return fail("register artifact member: " + stmt.error());
  for (const auto& m : content.members) {
    // The hook runs inside the caller's transaction, before each member row is written.
    g_member_hook.run(m.relative_path);
    // The one prepared insert is reset and rebound for each member.
    stmt->reset();
    stmt->bind(1, content.artifact_id).bind(2, m.relative_path).bind(3, to_db_integer(m.size_bytes)).bind(4, m.sha256);
    stmt->bind(5, "content");
    if (auto ran = stmt->run(); !ran) return fail("register artifact member: " + ran.error());
  }
  return {};
}

Result<std::string> register_artifact(Database& db, const std::string& job_id, const std::string& format,
                                      const std::string& staged_path, uint64_t size_bytes, bool previewable) {
  YELT_TRY(const ArtifactContent content, measure_artifact(job_id, format, staged_path, size_bytes, previewable));
  // The row and all its members land together or not at all.
  YELT_TRY_STATUS(in_transaction(db, [&] { return write_artifact_rows(db, content); }));
  return content.artifact_id;
}

void set_artifact_member_hook_for_testing(std::function<void(const std::string& relative_path)> hook) {
  g_member_hook.set(std::move(hook));
}

// Columns 0–4 are required text. Columns 5, 6, 8 and 10 become null when absent, and column 7 the
// same. previewable is false when column 9 is null or zero. The first column read that fails
// answers its error.
Result<json> read_job_artifact_row(const Statement& row) {
  json out = json::object();
  static constexpr const char* kTextKeys[] = {"job_id", "status", "to", "input", "output"};
  for (int i = 0; i < 5; ++i) {
    YELT_TRY(out[kTextKeys[i]], row.text(i));
  }
  auto optional_text = [&](int column, const char* key) -> Status {
    YELT_TRY(const auto v, row.optional_text(column));
    out[key] = v ? json(*v) : json(nullptr);
    return {};
  };
  YELT_TRY_STATUS(optional_text(5, "artifact_id"));
  YELT_TRY_STATUS(optional_text(6, "kind"));
  YELT_TRY(const auto size_bytes, row.optional_int64(7));
  out["size_bytes"] = size_bytes ? json(*size_bytes) : json(nullptr);
  YELT_TRY_STATUS(optional_text(8, "sha256"));
  YELT_TRY(const auto previewable, row.optional_int64(9));
  out["previewable"] = previewable.has_value() && *previewable != 0;
  YELT_TRY_STATUS(optional_text(10, "artifact_state"));
  return out;
}

Result<json> map_job_artifact_row(Statement& stmt) {
  // A step error is answered as is; only a clean step with no row gives kNoRowsError.
  YELT_TRY(const bool row, stmt.step());
  if (!row) return fail(kNoRowsError);
  return read_job_artifact_row(stmt);
}

}  // namespace yelt
