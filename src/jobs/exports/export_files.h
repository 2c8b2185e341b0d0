// Copying a job's private output to a destination the user chose, and the
// export event rows that record each attempt.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/sqlite_db.h"

namespace yelt {

// Copies a file or a folder tree; symbolic links are refused.
Status copy_staged_output(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies the private output `source` of format `format` to `target`. A
// target that is the private output, lies inside it or the workspace, or
// contains either, is refused before anything is touched. Files are copied
// beside their targets first, so a failed copy never costs an existing target.
Status export_artifact_files(const std::string& source, const std::string& target, const std::string& format,
                             bool overwrite, const std::filesystem::path& workspace_root);

// The part of a failure text before its first ":".
std::string export_error_code(const std::string& failure);

Status record_export_event(Database& db, const std::string& export_id, const std::string& job_id,
                           const std::string& subject_id, const std::string& destination, const std::string& status,
                           const std::string& error_code);

struct ExportEventRow {
  std::string export_id;
  std::string status;
  std::string error_code;
  int64_t created_at = 0;
  std::optional<int64_t> finished_at;
  std::string destination;
};

// Columns: export_id, status, error_code, created_at, finished_at, destination.
Result<ExportEventRow> map_export_event_row(const Statement& row);

}  // namespace yelt
