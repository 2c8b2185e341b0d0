/*
 * Reads and writes the export_events table through prepared statements. record_export_event writes
 * one row per call, and both queries pick a job's newest row by created_at, breaking ties on rowid
 * so the later insert wins. map_export_event_row depends on the column order of
 * latest_export_event's SELECT.
 */
#include "jobs/exports/export_events.h"

#include "common/clock.h"

namespace yelt {

Status record_export_event(Database& db, const std::string& export_id, const std::string& job_id,
                           const std::string& subject_id, const std::string& destination, const std::string& status,
                           const std::string& error_code) {
  // INSERT OR REPLACE: a row that clashes on a unique column replaces the old row instead of
  // failing.
  auto stmt = db.prepare(
      "INSERT OR REPLACE INTO export_events(export_id,job_id,subject_id,destination,status,error_code,created_at,"
      "finished_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
  if (!stmt) return fail("record export event: " + stmt.error());
  // Both times are read at logging, after the copy has ended, so they mark when the attempt was
  // logged, not when the copy started.
  const int64_t created_at = unix_now();
  const int64_t finished_at = unix_now();
  stmt->bind(1, export_id).bind(2, job_id).bind(3, subject_id).bind(4, destination).bind(5, status);
  stmt->bind(6, error_code).bind(7, created_at).bind(8, finished_at);
  if (auto done = stmt->run(); !done) return fail("record export event: " + done.error());
  return {};
}

Result<ExportEventRow> map_export_event_row(const Statement& row) {
  ExportEventRow r;
  YELT_TRY(r.export_id, row.text(0));
  YELT_TRY(r.status, row.text(1));
  YELT_TRY(r.error_code, row.text(2));
  YELT_TRY(r.created_at, row.int64(3));
  // finished_at may be NULL in stored rows, so it is read as optional.
  YELT_TRY(r.finished_at, row.optional_int64(4));
  YELT_TRY(r.destination, row.text(5));
  return r;
}

Result<std::optional<ExportEventRow>> latest_export_event(Database& db, const std::string& job_id,
                                                          const std::string& subject_id) {
  YELT_TRY(Statement stmt,
           db.prepare("SELECT export_id,status,error_code,created_at,finished_at,destination FROM export_events "
                      "WHERE job_id=?1 AND subject_id=?2 ORDER BY created_at DESC, rowid DESC LIMIT 1"));
  stmt.bind(1, job_id).bind(2, subject_id);
  YELT_TRY(const bool found, stmt.step());
  // No matching row gives an empty optional, not an error.
  if (!found) return std::optional<ExportEventRow>();
  YELT_TRY(ExportEventRow event, map_export_event_row(stmt));
  return std::optional<ExportEventRow>(std::move(event));
}

Result<std::optional<std::string>> latest_exported_destination(Database& db, const std::string& job_id) {
  // Failed attempts also store a destination, so only rows with status 'exported' are considered.
  YELT_TRY(Statement stmt, db.prepare("SELECT destination FROM export_events WHERE job_id=?1 AND status='exported' "
                                      "ORDER BY created_at DESC, rowid DESC LIMIT 1"));
  stmt.bind(1, job_id);
  YELT_TRY(const bool found, stmt.step());
  if (!found) return std::optional<std::string>();
  YELT_TRY(std::string destination, stmt.text(0));
  return std::optional<std::string>(std::move(destination));
}

}  // namespace yelt
