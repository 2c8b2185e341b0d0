// Names of exported outputs, made from an input path and a target format.
// Shared by the batch export and the output file dialogs.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/store/job_record.h"

namespace yelt {

// Every character that is not alphabetic, numeric, a space, "-" or "_" becomes "-".
std::string filter_file_name_chars(const std::string& text);

// Filtered, then spaces, "-" and "_" trimmed from both ends; none when nothing is left.
std::optional<std::string> clean_file_stem(const std::string& text);

// The file extension of a single-file format; none for formats that produce a folder.
std::optional<std::string> format_extension(const std::string& format);

// The name suffix of a folder output ("terrain" for cesium-terrain).
std::string directory_output_suffix(const std::string& format);

// The stem of a path's last component, "\" and "/" both separating; none
// when the path has no last component.
std::optional<std::string> input_file_stem(const std::string& path);

std::string default_output_name(const std::string& name, const std::optional<std::string>& fallback,
                                const std::string& format);

// Folder and file name of a proposed output path.
std::pair<std::optional<std::string>, std::optional<std::string>> split_default_output(
    const std::optional<std::string>& path);

// One target path in `folder` per job. Names never repeat within a batch
// (compared after Unicode lower-casing), so no export replaces another.
std::vector<std::string> batch_export_names(const std::string& folder, const std::vector<JobRecord>& jobs);

// Lower-case by the full Unicode mapping.
std::string unicode_lower(const std::string& text);

}  // namespace yelt
