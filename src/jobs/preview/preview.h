// Read-only access for the preview page to a ready job's 3D output.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "jobs/store/job_store.h"

namespace yelt {

// A served file, open for reading (close-on-exec); closed with the object
// unless `release` hands the descriptor on.
class PreviewFile {
 public:
  PreviewFile() = default;
  PreviewFile(int fd, uint64_t size) : fd_(fd), size_(size) {}

  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  uint64_t size() const { return size_; }
  int release() { return fd_.release(); }

 private:
  UniqueFd fd_;
  uint64_t size_ = 0;
};

struct PreviewResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The text of a refusal; empty for a served file.
  std::string body;
  // The served file, streamed by the caller: large outputs are never read
  // into memory whole.
  PreviewFile file;
};

// `uri_path` is the path of the request address (no query): the job id, then
// the asset path; "root" names a single output file. Every request stays
// inside the job's output.
PreviewResponse serve_preview(JobStore& store, const std::string& uri_path);

}  // namespace yelt
