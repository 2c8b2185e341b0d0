// Recording a validated output as a job's private artifact: its member files
// with their SHA-256 digests, the artifact digest and the registry rows.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json_io.h"
#include "common/result.h"
#include "common/sqlite_db.h"

namespace yelt {

inline constexpr int64_t kArtifactRetentionSeconds = 604800;
// The error of map_job_artifact_row when the job host's query finds no row.
inline constexpr const char* kNoRowsError = "query returned no rows";

struct ArtifactMember {
  std::string relative_path;
  std::string sha256;
  uint64_t size_bytes = 0;
};

struct FileDigest {
  uint64_t size_bytes = 0;
  std::string sha256;
};

// Streams the file through one 1 MiB buffer.
Result<FileDigest> sha256_file(const std::filesystem::path& path);

// Appends one member per regular file at or under `path`; links are refused.
Status collect_artifact_members(const std::filesystem::path& root, const std::filesystem::path& path,
                                std::vector<ArtifactMember>& members);

// The digest over members already sorted by relative path.
std::string artifact_digest(const std::vector<ArtifactMember>& sorted_members);

// An output's registry rows, its files read and digested.
struct ArtifactContent {
  std::string artifact_id;
  std::string job_id;
  std::string kind;
  std::string private_uri;
  uint64_t size_bytes = 0;
  std::string sha256;
  bool previewable = false;
  std::vector<ArtifactMember> members;  // sorted by relative path
};

// Reads and digests the output's files; touches no database, so a writer
// does this before it takes the write lock.
Result<ArtifactContent> measure_artifact(const std::string& job_id, const std::string& format,
                                         const std::string& staged_path, uint64_t size_bytes, bool previewable);

// Writes the artifact row and its member rows inside the caller's
// transaction. The job row must already hold the attempt's count.
Status write_artifact_rows(Database& db, const ArtifactContent& content);

// Both, the rows in one transaction of their own; answers the artifact id.
Result<std::string> register_artifact(Database& db, const std::string& job_id, const std::string& format,
                                      const std::string& staged_path, uint64_t size_bytes, bool previewable);

// Tests: called inside the registration's transaction before each member row.
void set_artifact_member_hook_for_testing(std::function<void(const std::string& relative_path)> hook);

// The job host's job-with-artifact row (eleven columns) as its JSON object.
Result<json> read_job_artifact_row(const Statement& row);
// Steps a bound statement once and maps its first row; no row is kNoRowsError.
Result<json> map_job_artifact_row(Statement& stmt);

}  // namespace yelt
