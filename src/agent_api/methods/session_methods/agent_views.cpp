/*
 * Builds what an agent sees of jobs, event items and reports, from the last component of a path up
 * to the removal of whole members. project_job_for_agent collects the job's paths before it
 * removes them, then passes them to hide_paths_in. project_event_item applies that view to nested
 * members.
 */
#include "agent_api/methods/session_methods/agent_views.h"

#include <filesystem>

#include "agent_api/methods/session_methods/path_filter.h"
#include "common/utf8.h"

namespace yelt {

std::optional<std::string> shown_file_name(std::string_view path) {
  std::string_view last;
  size_t start = 0;
  // Walks each "/"-separated part, including the one after the last "/". "a/b/" gives "b" and
  // "a/./" gives "a". "/" and "" give none. "a/.." gives none, while "a/../b" gives "b".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return to_valid_utf8(last);
}

json file_name_json(const std::optional<std::string>& path) {
  if (!path) return nullptr;
  auto name = shown_file_name(*path);
  if (!name) return nullptr;
  return *name;
}

std::vector<std::string> job_paths(const json& job) {
  std::vector<std::string> paths;
  if (!job.is_object()) return paths;
  for (const char* key : {"input", "output"}) {
    const auto it = job.find(key);
    if (it == job.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    const std::filesystem::path path(it->get<std::string>());
    paths.push_back(path.string());
    // Each path's folder is added so it can be hidden too: parent_path of "docs/in.txt" is "docs".
    paths.push_back(path.parent_path().string());
  }
  return paths;
}

json project_job_for_agent(json job) {
  if (!job.is_object()) return job;
  // Taken before "input" and "output" are erased, because the hiding step still needs them
  // afterwards.
  const std::vector<std::string> own_paths = job_paths(job);
  for (const char* hidden : {"stdout", "stderr"}) job.erase(hidden);
  for (const auto& [path_key, name_key] : {std::pair{"input", "input_name"}, std::pair{"output", "output_name"}}) {
    const auto it = job.find(path_key);
    if (it == job.end()) continue;
    std::optional<std::string> name;
    // A path member that is not text is still erased, but it gives no name member.
    if (it->is_string()) name = shown_file_name(it->get_ref<const std::string&>());
    job.erase(it);
    if (name) job[name_key] = std::move(*name);
  }
  return hide_paths_in(std::move(job), own_paths);
}

json project_event_item(json item) {
  if (!item.is_object()) return item;
  for (const char* key : {"job", "payload"}) {
    const auto it = item.find(key);
    if (it == item.end()) continue;
    json view = project_job_for_agent(std::move(*it));
    item.erase(key);
    item[key] = std::move(view);
  }
  return item;
}

json strip_report_paths(json report) {
  if (!report.is_object()) return report;
  for (const char* key : {"input_path", "output_path", "request_path", "stderr_path"}) report.erase(key);
  return report;
}

}  // namespace yelt
