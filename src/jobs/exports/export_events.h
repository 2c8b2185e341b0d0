// The export log: one row of export_events per export attempt that reached
// the copy, written by the exporters and read by the reveal and the agent API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/sqlite_db.h"

namespace yelt {

// Answers "record export event: " and the database's text on failure. The
// caller holds the job store's desktop-connection lock.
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

// The newest export of the job for the account, made or failed; of two in
// the same second the later row. Errors are the database's text.
Result<std::optional<ExportEventRow>> latest_export_event(Database& db, const std::string& job_id,
                                                          const std::string& subject_id);

// The destination of the job's newest successful export, for any account.
Result<std::optional<std::string>> latest_exported_destination(Database& db, const std::string& job_id);

}  // namespace yelt
