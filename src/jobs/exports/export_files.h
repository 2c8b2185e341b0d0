// Copying a job's private output to a destination the user chose.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "jobs/exports/export_journal.h"
#include "platform/confined_files.h"

namespace yelt {

// The names of an export's copies and of the old targets they replace, while
// they wait beside their targets.
inline constexpr const char* kExportTemporaryPrefix = ".yelt-export-";

// The open folder an export's members go in, and its path for texts.
struct ExportFolder {
  int fd = -1;
  std::filesystem::path path;
};

// Copies a file or a folder tree to the new entry `name` of the open folder
// `dir_fd` (`target` names it in texts); symbolic links are refused, and
// nothing is created through a link or over an existing entry.
Status copy_staged_output(const std::filesystem::path& source, int dir_fd, const std::string& name,
                          const std::filesystem::path& target);

// Points the buffer uris of the glTF `document` (an entry of the open folder,
// a copy on its way to `target`) that name the source's "bin" file at the
// target's; a document that is not glTF JSON is left as it is.
Status rewrite_gltf_document(int dir_fd, const std::string& document, const std::filesystem::path& target,
                             const std::filesystem::path& source);

// Copies the private output `source` of format `format` to `target`. A
// target that is the private output or one of `protected_places` (the
// program's own folders, the job's input), lies inside one or contains one,
// is refused before anything is touched, and so is a set whose members would
// share one target. Overwrite replaces only an entry of the same kind (a file
// with a file, a folder with a folder). Trailing separators name the entry
// itself. Files are copied beside their targets first, and old targets go
// only once every new member is in place, so a failure never costs one.
// Every write goes through descriptors opened beneath `root` (an agent's
// scope) without crossing a link, so a link swapped in meanwhile cannot lead
// a write elsewhere; without a root, the target's parent folder as the user
// chose it is the root.
Status export_artifact_files(const std::string& source, const std::string& target, const std::string& format,
                             bool overwrite, const std::vector<std::filesystem::path>& protected_places,
                             const std::optional<PinnedFolder>& root = std::nullopt,
                             ExportJournal* journal = nullptr);

// Moves each old target aside, renames every complete new copy into place
// without replacing anything, then drops the old targets. Steps already
// taken (by a run that was killed) are recognised by inode and skipped. On a
// failure the export is undone. A target that appeared after the conflict
// check is never overwritten ("OUTPUT_CONFLICT").
Status put_members_in_place(const ExportFolder& folder, const ExportJournalEntry& entry);

// Undoes what an export did: its new copies go, wherever they are, and the
// old targets come back. Answers the text to add to a failure for old
// targets that could not go back.
std::string undo_export(const ExportFolder& folder, const ExportJournalEntry& entry);

// Tests: runs at the named steps of an export ("copying" once the first new
// copy is under way, "moved aside", "placed").
void set_export_step_hook_for_testing(std::function<void(const std::string& step)> hook);

// The upper-case code before the first ":" of a failure text, or
// "EXPORT_FAILED" when the text starts with anything else.
std::string export_error_code(const std::string& failure);

}  // namespace yelt
