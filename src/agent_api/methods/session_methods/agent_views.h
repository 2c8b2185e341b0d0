// What an agent (and the approval list) may see of jobs, reports and paths:
// file names only, never full paths or the engine's output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_io.h"

namespace yelt {

// The last normal component of a path ('/' separates; a trailing separator
// and "." steps are ignored), shown with invalid UTF-8 replaced by U+FFFD.
// None when the path ends in the root or in a parent-folder step.
std::optional<std::string> shown_file_name(std::string_view path);

// shown_file_name as a JSON text, or null (also when no path is given).
json file_name_json(const std::optional<std::string>& path);

// A job's input and output paths with their folders: what its messages and
// report may name.
std::vector<std::string> job_paths(const json& job);

// A job record without "stdout", "stderr", "input" and "output", with
// "input_name" and "output_name" where those paths have a file name, and its
// own paths hidden wherever else they appear. A value that is not an object
// is answered unchanged.
json project_job_for_agent(json job);

// An event item whose "job" and "payload" members are in the agent view.
json project_event_item(json item);

// A report without its path members.
json strip_report_paths(json report);

}  // namespace yelt
