/*
 * Reads the engine's progress file beside the staged output and records its newest parsed line on
 * the job. Also turns the engine's result record into the summary stored for a ready job. Only the
 * file's tail is read; read_progress_window trims it to whole lines, and last_progress_line scans
 * backwards for the newest line that parses as JSON.
 */
#include "jobs/runs/engine_progress.h"

#include <filesystem>
#include <vector>

#include "common/engine_files.h"
#include "common/json_io.h"
#include "common/utf8.h"
#include "common/file_read.h"
#include "jobs/store/attempt_rows.h"

namespace yelt {
namespace fs = std::filesystem;

namespace {

// The progress text to look at, or none.
std::optional<std::string> read_progress_window(const fs::path& file) {
  auto tail = read_file_tail(file, kProgressWindowBytes);
  if (!tail) return std::nullopt;
  // An uncut file must be wholly valid UTF-8. A cut window instead has its bad bytes replaced,
  // since it may start inside a character.
  if (!tail->cut) {
    if (!is_valid_utf8(tail->bytes)) return std::nullopt;
    return std::move(tail->bytes);
  }
  std::string text = to_valid_utf8(tail->bytes);
  // The window may start in the middle of a line.
  const auto lf = text.find('\n');
  // A cut window with no newline is a single partial line and yields nothing.
  if (lf == std::string::npos) return std::nullopt;
  return text.substr(lf + 1);
}

}  // namespace

std::optional<ProgressLine> last_progress_line(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    // CRLF line ends are accepted by dropping the carriage return.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  // Lines that fail to parse, such as a half-written last line, are skipped. Any JSON value
  // counts, and a non-object gives a line with no percent or message.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto parsed = parse_json(*it);
    if (!parsed) continue;
    const json& value = *parsed;
    ProgressLine out;
    if (value.is_object()) {
      if (auto p = value.find("percent"); p != value.end() && p->is_number()) out.percent = p->get<double>();
      if (auto m = value.find("message"); m != value.end() && m->is_string()) out.message = m->get<std::string>();
    }
    return out;
  }
  return std::nullopt;
}

void poll_engine_progress(Database& db, const std::string& job_id, const std::string& staged_output) {
  const fs::path staged(staged_output);
  // The progress file lives in the staged output's folder, the attempt folder.
  const fs::path folder = staged.has_parent_path() ? staged.parent_path() : fs::path(".");
  const auto text = read_progress_window(folder / engine_files::kProgress);
  if (!text) return;
  const auto line = last_progress_line(*text);
  if (!line) return;

  record_job_progress(db, job_id, line->percent, line->message);
}

std::string summarize_engine_result(std::string_view result_text, uint64_t size_bytes, uint64_t tile_count) {
  // The engine's own text: a key it names twice keeps its last value.
  auto parsed = parse_json(result_text);
  json summary = parsed ? std::move(*parsed) : json();
  if (!summary.is_object()) {
    summary = json::object();
    summary["schema_version"] = 1;
    summary["success"] = true;
  }
  // Only a validated output is summarized, so success is forced true, and the measured size and
  // tile count replace whatever the engine wrote.
  summary["success"] = true;
  summary["size_bytes"] = size_bytes;
  summary["tile_count"] = tile_count;
  // A vector result counts its own layers; the tile count stands in only
  // where the engine names none.
  if (!summary.contains("layer_count")) summary["layer_count"] = tile_count;
  return to_json_text(summary);
}

}  // namespace yelt
