/*
 * Answers preview requests for a job's output. serve_preview splits the decoded request path into
 * a job id and an asset path, and checks that the job is ready and its format previewable. It then
 * picks the file in one of three ways: under the output directory, as the single output file, or
 * beside a glTF file. Asset paths are first screened by text in is_normal_asset_path;
 * resolve_under then canonicalizes them and checks the result stays inside the base folder. The
 * opened descriptor and its size go back in a 200 response for the caller to stream; a missing job
 * id is 400, and every other failure is a 404 from refuse.
 */
#include "jobs/preview/preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <variant>

#include "common/ascii_text.h"
#include "common/errno_text.h"
#include "common/percent_decoding.h"
#include "common/utf8.h"
#include "jobs/store/job_rows.h"
#include "jobs/artifacts/output_validation.h"
#include "jobs/path_ops.h"

namespace yelt {
namespace fs = std::filesystem;

namespace {

PreviewResponse refuse(const std::string& message) {
  // Refusals carry the same cross-origin header as served files, so the preview page can read the
  // message; the default PreviewFile means nothing is streamed.
  return {404, {{"Content-Type", "text/plain; charset=utf-8"}, {"Access-Control-Allow-Origin", "*"}}, message, {}};
}

// Only plain names: no ".", "..", root, drive or share; "\" separates too.
bool is_normal_asset_path(const std::string& asset) {
  // A leading separator or a drive prefix such as "C:x" would make the path absolute or
  // drive-relative, so it is refused before splitting.
  if (asset.empty() || asset.front() == '\\' || asset.front() == '/') return false;
  if (asset.size() >= 2 && asset[1] == ':') return false;
  std::vector<std::string> parts;
  std::string part;
  // The appended "/" flushes the last part. Empty parts from doubled separators are kept, so
  // "a//b" gives {"a", "", "b"} and passes.
  for (char c : asset + "/") {
    if (c == '/' || c == '\\') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") return false;
    // A "." is refused only as the first part; "a/./b" passes and is collapsed later by
    // canonicalization in resolve_under.
    if (i == 0 && parts[i] == ".") return false;
  }
  return true;
}

std::string content_type_for(const fs::path& file) {
  const std::string ext = name_extension(file);
  // An extension that is not UTF-8 is served as opaque bytes rather than lowered and compared.
  if (ext.empty() || !is_valid_utf8(ext)) return "application/octet-stream";
  const std::string e = ascii_lower(ext);
  if (e == "glb") return "model/gltf-binary";
  if (e == "gltf" || e == "json") return "application/json";
  if (e == "png") return "image/png";
  if (e == "jpg" || e == "jpeg") return "image/jpeg";
  if (e == "webp") return "image/webp";
  if (e == "ktx2") return "image/ktx2";
  return "application/octet-stream";
}

// Resolves `asset` below `base_dir`; the answer is the file or the refusal.
std::variant<fs::path, PreviewResponse> resolve_under(const fs::path& base_dir, const std::string& asset) {
  // Backslashes become "/" so that "a\b.png" resolves as a/b.png, matching how
  // is_normal_asset_path split it.
  std::string native = asset;
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  std::error_code ec;
  // canonical follows symlinks and fails on a missing file, so a link inside the output that
  // points elsewhere is caught by the containment check below.
  const fs::path resolved = fs::canonical(base_dir / native, ec);
  if (ec) return refuse("open preview asset " + asset + ": " + ec.message());
  if (!path_is_within(resolved, base_dir)) return refuse("preview asset escapes the output directory");
  return resolved;
}

// Opened without blocking, so a FIFO in the output cannot stall the worker;
// close-on-exec, so an engine started meanwhile never inherits it.
std::variant<PreviewFile, std::string> open_regular_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno_text(errno);
  // Wrapping the descriptor at once closes it on every early return below; release later moves it
  // into the returned PreviewFile.
  PreviewFile opened(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_text(errno);
  if (S_ISDIR(st.st_mode)) return errno_text(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was needed only for the open; it is cleared before the descriptor is handed on.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno_text(errno);
  return PreviewFile(opened.release(), static_cast<uint64_t>(st.st_size));
}

}  // namespace

PreviewResponse serve_preview(JobStore& store, const std::string& uri_path) {
  // After percent-decoding, the text goes through to_valid_utf8 so the job id and asset can be
  // placed into messages.
  const std::string decoded = to_valid_utf8(percent_decode(uri_path));
  std::vector<std::string> pieces;
  std::string piece;
  // Unlike is_normal_asset_path, empty pieces are dropped here, so "/job1//a.png" gives job "job1"
  // and asset "a.png". Only "/" splits, so a backslash stays inside a piece.
  for (char c : decoded + "/") {
    if (c == '/') {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (pieces.empty()) return {400, {}, "missing job id", {}};
  const std::string& job_id = pieces.front();
  std::string asset;
  // The remaining pieces are rejoined with "/". A request with only a job id leaves the asset
  // empty, which is refused below as an invalid path.
  for (size_t i = 1; i < pieces.size(); ++i) asset += (i > 1 ? "/" : "") + pieces[i];

  auto loaded = load_job(store, job_id);
  // A failed load and an absent job both answer 404, the first with the store's error text.
  if (!loaded) return refuse(loaded.error());
  if (!*loaded) return refuse("preview job was not found");
  const JobRecord& job = **loaded;
  if (!is_ready_status(job.status)) return refuse("preview is available only for validated artifacts");
  const std::string format = ascii_lower(job.dst_format);
  if (!is_previewable_format(format)) {
    return refuse("preview is not available for this output format");
  }
  if (!is_normal_asset_path(asset)) return refuse("invalid preview asset path");

  fs::path file;
  std::error_code ec;
  // Directory outputs resolve the asset under the canonical output directory.
  if (!is_file_output_format(format)) {
    const fs::path dir = fs::canonical(job.output, ec);
    if (ec) return refuse("open preview directory " + job.output + ": " + ec.message());
    auto r = resolve_under(dir, asset);
    if (auto* refused = std::get_if<PreviewResponse>(&r)) return std::move(*refused);
    file = std::get<fs::path>(r);
  } else if (asset == "root") {
    file = fs::canonical(job.output, ec);
    if (ec) return refuse("open preview output " + job.output + ": " + ec.message());
  } else if (is_gltf_format(format)) {
    // Any other asset of a glTF output is resolved inside the output file's parent folder.
    fs::path parent = fs::path(job.output).parent_path();
    // A bare file name has an empty parent; "." makes canonical resolve it against the working
    // directory.
    if (parent.empty()) parent = ".";
    const fs::path dir = fs::canonical(parent, ec);
    if (ec) return refuse("open preview directory: " + ec.message());
    auto r = resolve_under(dir, asset);
    if (auto* refused = std::get_if<PreviewResponse>(&r)) return std::move(*refused);
    file = std::get<fs::path>(r);
  } else {
    return refuse("single-file preview has no external assets");
  }

  auto opened = open_regular_file(file);
  // Open and type failures are 404 too, naming the resolved path and the reason.
  if (auto* error = std::get_if<std::string>(&opened)) return refuse("read preview asset " + path_text(file) + ": " + *error);
  // The body stays empty; the caller streams the file using the descriptor and size in the
  // PreviewFile.
  return {200,
          {{"Content-Type", content_type_for(file)}, {"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}},
          "",
          std::move(std::get<PreviewFile>(opened))};
}

}  // namespace yelt
