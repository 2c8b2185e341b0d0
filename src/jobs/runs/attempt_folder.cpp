#include "jobs/runs/attempt_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <vector>

#include "common/engine_files.h"
#include "common/file_read.h"
#include "common/json_io.h"
#include "common/operational_log.h"
#include "common/white_space.h"
#include "jobs/artifacts/artifact_references.h"
#include "jobs/artifacts/output_validation.h"
#include "jobs/path_ops.h"
#include "jobs/store/attempt_rows.h"
#include "platform/confined_files.h"
#include "platform/private_dir.h"

namespace yelt {
namespace fs = std::filesystem;

namespace {

// The last name of a path text: trailing separators and "." parts are
// skipped; none when it ends in ".." or is a bare root.
std::optional<std::string> last_path_name(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text + "/") {
    if (c == '/') {
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return parts.back();
}

std::string engine_request_text(const std::string& job_id, const ConversionRequest& conversion,
                                const std::string& input_path, const std::string& staged, const fs::path& data_dir) {
  json request = json::object();
  request["schema_version"] = 1;
  request["job_id"] = job_id;
  request["input"] = json{{"path", input_path}};
  if (conversion.input_folder) {
    request["input"]["folder"] = json{{"device", conversion.input_folder->device}, {"inode", conversion.input_folder->inode}};
    // An agent's input may name files anywhere in the folder granted, which
    // can hold the program's own: the engine reads none of them.
    std::error_code ec;
    request["program_folders"] = program_private_folders(fs::absolute(data_dir, ec).string());
  }
  request["output"] = json{{"path", staged}};
  request["src_format"] = conversion.format ? json(*conversion.format) : json(nullptr);
  request["dst_format"] = conversion.to;
  request["params"] = conversion.params;
  return to_pretty_json_text(request);
}

// Every older attempt folder of the job goes unless an artifact still points
// into it. Entries are reached through the job folder's descriptor and links
// are left alone, so no removal leaves the workspace.
void remove_abandoned_attempts(Database& db, const fs::path& workspace_root, const std::string& job_id,
                               const fs::path& current_attempt) {
  const UniqueFd workspace(::open(workspace_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!workspace) return;
  const UniqueFd job_folder(::openat(workspace.get(), job_id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!job_folder) return;
  auto names = list_dir_names(job_folder.get());
  if (!names) return;

  // The older attempt folders, found before the references are read: a first
  // attempt has none, and then the store's whole artifact table stays unread.
  std::vector<std::string> older;
  for (const auto& name : *names) {
    if (!is_attempt_folder_name(name) || workspace_root / job_id / name == current_attempt) continue;
    struct stat st {};
    if (::fstatat(job_folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    older.push_back(name);
  }
  if (older.empty()) return;

  const auto references = ArtifactReferences::read(db, workspace_root);
  if (!references) log_line("DIRUVazavodur artifact reference scan failed: " + references.error());
  for (const auto& name : older) {
    if (references && references->keep(workspace_root / job_id / name)) continue;
    (void)remove_tree_at(job_folder.get(), name);
  }
}

}  // namespace

Result<AttemptFiles> prepare_attempt(Database& db, const fs::path& workspace_root, const std::string& job_id,
                                     const ConversionRequest& request) {
  const fs::path job_folder = workspace_root / job_id;
  AttemptFiles files;
  files.folder = job_folder / attempt_folder_name(next_attempt_number(db, job_id));
  // The user's alone whatever the umask, like the workspace it is in.
  const UniqueFd workspace(::open(workspace_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!workspace || !make_dirs_beneath(workspace.get(), fs::path(job_id) / files.folder.filename(), 0700)) {
    return fail("cannot create job workspace");
  }
  remove_abandoned_attempts(db, workspace_root, job_id, files.folder);

  files.request = files.folder / engine_files::kRequest;
  files.result = files.folder / engine_files::kResult;
  files.stderr_log = files.folder / engine_files::kStderrLog;
  files.staged = path_text(files.folder / staged_output_name(request.output, request.to));
  if (!write_whole_file(files.request,
                        engine_request_text(job_id, request, absolute_path(request.input), files.staged,
                                            workspace_root.parent_path()))) {
    return fail("cannot write request");
  }
  if (!write_whole_file(files.stderr_log, "")) return fail("cannot open stderr log");
  return files;
}

std::string staged_output_name(const std::string& output, const std::string& to) {
  const std::string source = is_blank_text(output) ? "artifact" : output;
  const auto name = last_path_name(source);
  if (is_gltf_format(to)) {
    // The engine's output must never take the place of the host's own files.
    if (!name) return "artifact.gltf";
    for (const char* reserved : engine_files::kAll) {
      if (*name == reserved) return "artifact.gltf";
    }
    return *name;
  }
  if (is_file_output_format(to)) {
    if (name) {
      const auto dot = name->rfind('.');
      if (dot != std::string::npos && dot != 0) return "artifact." + name->substr(dot + 1);
    }
    return "artifact." + to;
  }
  return "artifact";
}

}  // namespace yelt
