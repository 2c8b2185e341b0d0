// Read-only access for the preview page to a ready job's 3D output.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "jobs/store/job_store.h"

namespace yelt {

struct PreviewResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// `uri_path` is the path of the request address (no query): the job id, then
// the asset path; "root" names a single output file. Every request stays
// inside the job's output.
PreviewResponse serve_preview(JobStore& store, const std::string& uri_path);

}  // namespace yelt
