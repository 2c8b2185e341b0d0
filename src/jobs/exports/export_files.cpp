#include "jobs/exports/export_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/ascii_text.h"
#include "common/errno_text.h"
#include "common/fd_io.h"
#include "common/hex_text.h"
#include "common/json_io.h"
#include "common/test_hook.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "jobs/artifacts/output_validation.h"
#include "jobs/artifacts/shapefile_members.h"
#include "jobs/exports/output_naming.h"
#include "jobs/path_ops.h"
#include "platform/confined_files.h"
#include "platform/system_random.h"

namespace yelt {
namespace fs = std::filesystem;

namespace {

TestHook<const std::string&> g_export_step_hook;

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_folder_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies the file at `source` into the new file `name` of an open folder.
Status copy_file_into(const fs::path& source, int dir_fd, const std::string& name) {
  const UniqueFd source_fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source_fd) return fail(errno_text(errno));
  const int in = source_fd.get();
  struct stat st {};
  if (::fstat(in, &st) != 0) return fail(errno_text(errno));
  YELT_TRY(UniqueFd target_fd, create_file_at(dir_fd, name, st.st_mode & 0777));
  const int out = target_fd.get();
  int err = 0;
  bool kernel_copy = true;
  for (;;) {
    ssize_t n = -1;
    if (kernel_copy) {
      n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        continue;
      }
    } else {
      std::array<char, 1 << 16> buf;
      n = ::read(in, buf.data(), buf.size());
      if (n > 0) {
        if (auto written = write_all(out, std::string_view(buf.data(), static_cast<size_t>(n))); !written) return written;
      }
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
  }
  if (target_fd.close() != 0 && err == 0) err = errno;
  if (err != 0) return fail(errno_text(err));
  return {};
}

}  // namespace

Status rewrite_gltf_document(int dir_fd, const std::string& document, const fs::path& target,
                             const fs::path& source) {
  if (source.filename().empty() || target.filename().empty()) return {};
  const std::string source_bin = with_extension(source.filename(), "bin").string();
  const std::string target_bin = with_extension(target.filename(), "bin").string();
  if (source_bin == target_bin) return {};

  // Close-on-exec descriptors only: an engine started meanwhile must not inherit them.
  std::string text;
  {
    const UniqueFd in(::openat(dir_fd, document.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return fail("read exported glTF " + path_text(target) + ": " + errno_text(errno));
    auto read = read_all(in.get());
    if (!read) return fail("read exported glTF " + path_text(target) + ": " + read.error());
    text = std::move(*read);
  }
  if (!is_valid_utf8(text)) return fail("read exported glTF " + path_text(target) + ": stream did not contain valid UTF-8");

  // Read by the rules of glTF JSON, as the output check read it.
  auto doc = parse_json(text, RepeatedKeys::kRefuse);
  if (!doc) return {};  // not JSON: left as copied
  bool replaced = false;
  if (doc->is_object() && doc->contains("buffers") && (*doc)["buffers"].is_array()) {
    for (auto& buffer_entry : (*doc)["buffers"]) {
      if (!buffer_entry.is_object() || !buffer_entry.contains("uri") || !buffer_entry["uri"].is_string()) continue;
      const std::string uri = buffer_entry["uri"].get<std::string>();
      if (uri.rfind("data:", 0) == 0) continue;
      const size_t cut = uri.find_last_of("/\\");
      const std::string name = cut == std::string::npos ? uri : uri.substr(cut + 1);
      if (name == source_bin) {
        buffer_entry["uri"] = target_bin;
        replaced = true;
      }
    }
  }
  if (!replaced) return {};
  const std::string pretty = to_pretty_json_text(*doc);
  UniqueFd out(::openat(dir_fd, document.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  Status written = out ? write_all(out.get(), pretty) : Status(fail(errno_text(errno)));
  if (written && out.close() != 0) written = fail(errno_text(errno));
  if (!written) return fail("update exported glTF " + path_text(target) + ": " + written.error());
  return {};
}

namespace {

// Weakly canonical: links of the existing part resolved, the rest kept.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

bool overlaps(const fs::path& a, const fs::path& b) { return path_is_within(a, b) || path_is_within(b, a); }

// A short name of its own, so that any target name that fits the file system
// has a temporary that fits too.
std::string temporary_name() {
  std::array<uint8_t, 12> bytes{};
  (void)fill_random(bytes);
  return std::string(kExportTemporaryPrefix) + hex_encode(bytes);
}

// The target as the one entry it names: trailing separators and "." parts
// dropped ("out/tiles/" is the folder out/tiles). None when what is left
// names no entry of its own ("..", the root).
std::optional<fs::path> export_entry(std::string text) {
  for (;;) {
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    } else if (text.size() > 1 && text.compare(text.size() - 2, 2, "/.") == 0) {
      text.pop_back();
    } else {
      break;
    }
  }
  fs::path entry(text);
  const fs::path name = entry.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return entry;
}

// A copy's failure text names the real target, not its temporary.
std::string with_target_name(std::string text, const fs::path& temporary, const fs::path& target) {
  const std::string from = path_text(temporary);
  if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), path_text(target));
  return text;
}

using ExportPair = std::pair<fs::path, fs::path>;

// The glTF file and the "bin" file of the same stem, where they exist.
std::vector<ExportPair> gltf_export_pairs(const fs::path& source, const fs::path& target) {
  std::vector<ExportPair> pairs;
  if (exists_no_follow(source)) pairs.emplace_back(source, target);
  if (const fs::path bin = with_extension(source, "bin"); exists_no_follow(bin)) {
    pairs.emplace_back(bin, with_extension(target, "bin"));
  }
  return pairs;
}

// Every shapefile member found beside the staged main file, each with its target.
std::vector<ExportPair> shapefile_export_pairs(const fs::path& source, const fs::path& target) {
  const fs::path source_main = shapefile_main_path(source);
  const fs::path target_main = shapefile_main_path(target);
  std::vector<ExportPair> pairs;
  for (const char* ext : kShapefileMemberExtensions) {
    if (auto member = find_shapefile_member(source_main, ext)) {
      pairs.emplace_back(std::move(*member), with_extension(target_main, ext));
    }
  }
  return pairs;
}

std::vector<fs::path> shapefile_export_targets(const fs::path& target) {
  const fs::path target_main = shapefile_main_path(target);
  std::vector<fs::path> out;
  for (const char* ext : kShapefileMemberExtensions) out.push_back(with_extension(target_main, ext));
  return out;
}

// The folder the target's members go in (glTF and shapefile members all sit
// beside the target), opened beneath the root so that no link on the way,
// also one swapped in meanwhile, leads elsewhere. Without a root the parent
// folder is the root, taken as the user chose it.
Result<UniqueFd> open_target_folder(const fs::path& target, const std::optional<PinnedFolder>& root, bool create) {
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (!root) {
    if (create) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return fail(ec.message());
    }
    UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(errno_text(errno));
    return fd;
  }
  YELT_TRY(UniqueFd root_fd, open_pinned_folder(*root));
  const fs::path relative = parent.lexically_relative(root->path);
  if (create) return make_dirs_beneath(root_fd.get(), relative);
  return open_dir_beneath(root_fd.get(), relative);
}

}  // namespace

Status copy_staged_output(const fs::path& source, int dir_fd, const std::string& name, const fs::path& target) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    return fail("inspect staged output " + path_text(source) + ": " + errno_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return fail("refusing to publish symbolic link: " + path_text(source));
  if (S_ISREG(st.st_mode)) {
    if (auto copied = copy_file_into(source, dir_fd, name); !copied) {
      return fail("copy staged output " + path_text(source) + ": " + copied.error());
    }
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return fail("staged output is neither a file nor a directory: " + path_text(source));

  if (::mkdirat(dir_fd, name.c_str(), 0777) != 0) {
    return fail("create output directory " + path_text(target) + ": " + errno_text(errno));
  }
  // The folder just made, and nothing swapped in for it since.
  auto sub = open_dir_beneath(dir_fd, name);
  if (!sub) return fail("create output directory " + path_text(target) + ": " + sub.error());
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fail("read staged output directory " + path_text(source) + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("read staged output entry: " + ec.message());
    const fs::path entry = it->path();
    const std::string entry_name = entry.filename().string();
    if (auto copied = copy_staged_output(entry, sub->get(), entry_name, target / entry_name); !copied) return copied;
  }
  if (ec) return fail("read staged output entry: " + ec.message());
  return {};
}

Status export_artifact_files(const std::string& source_text, const std::string& target_text, const std::string& format,
                             bool overwrite, const std::vector<fs::path>& protected_places,
                             const std::optional<PinnedFolder>& root, ExportJournal* journal) {
  const fs::path source(source_text);
  const std::string kind = ascii_lower(format);
  if (!output_is_valid(source_text, format)) return fail("ARTIFACT_NOT_READY: 私有转换产物不存在或未通过校验");
  const auto entry = export_entry(target_text);
  if (!entry) return fail("OUTPUT_PERMISSION_DENIED: 导出位置不是文件或文件夹名: " + target_text);
  const fs::path& target = *entry;
  if (root && !path_is_within(target.parent_path(), root->path)) {
    return fail("OUTPUT_PERMISSION_DENIED: 导出位置不在授权的文件夹内: " + target_text);
  }

  std::vector<ExportPair> pairs;
  std::vector<fs::path> candidates;
  if (kind == "gltf") {
    pairs = gltf_export_pairs(source, target);
    candidates = {target, with_extension(target, "bin")};
  } else if (kind == "shp") {
    pairs = shapefile_export_pairs(source, target);
    candidates = shapefile_export_targets(target);
  } else {
    pairs = {{source, target}};
    candidates = {target};
  }
  if (pairs.empty()) return fail("ARTIFACT_NOT_READY: 没有可导出的产物");
  // Two members on one target (a glTF document named "x.bin" and its buffer)
  // would overwrite each other; letter case counts for nothing on many disks.
  for (size_t i = 0; i < candidates.size(); ++i) {
    for (size_t j = i + 1; j < candidates.size(); ++j) {
      if (unicode_lower(path_text(candidates[i])) == unicode_lower(path_text(candidates[j]))) {
        return fail("OUTPUT_PERMISSION_DENIED: 导出的两个文件会落在同一位置: " + path_text(candidates[j]));
      }
    }
  }

  // Never export onto, into or around the private output, the program's own
  // folders or the job's input: an overwrite would delete them, a copy could
  // recurse into itself or corrupt the database.
  std::vector<fs::path> fenced = {resolved(source)};
  for (const auto& place : protected_places) {
    if (!place.empty()) fenced.push_back(resolved(place));
  }
  for (const auto& candidate : candidates) {
    const fs::path c = resolved(candidate);
    for (const auto& place : fenced) {
      if (overlaps(c, place)) return fail("OUTPUT_PERMISSION_DENIED: 不能导出到程序或任务自己的位置: " + path_text(candidate));
    }
  }

  // Every member sits beside the target: from here on the folder is used
  // only through its descriptor, and each member only by its name.
  auto folder = open_target_folder(target, root, /*create=*/false);
  // Only the single-member formats can be folders; glTF and shapefile members are files.
  const bool source_is_folder = pairs.size() == 1 && candidates.size() == 1 && is_folder_no_follow(source);
  std::vector<fs::path> existing;
  std::vector<EntryId> existing_ids;
  bool other_kind = false;
  for (const auto& candidate : candidates) {
    const auto id = folder ? entry_id_at(folder->get(), candidate.filename().string()) : std::nullopt;
    if (!id) continue;
    existing.push_back(candidate);
    existing_ids.push_back(*id);
    if (source_is_folder != id->is_dir) other_kind = true;
  }
  // Overwrite replaces a file with a file (a link itself counts as one) and a
  // folder with a folder, never the user's folder with a file or a file with a folder.
  if (!existing.empty() && (!overwrite || other_kind)) {
    std::string list;
    for (const auto& e : existing) list += (list.empty() ? "" : ", ") + path_text(e);
    return fail("OUTPUT_CONFLICT: 输出已存在: " + list);
  }

  if (!folder) {
    folder = open_target_folder(target, root, /*create=*/true);
    if (!folder) return fail("create export directory " + path_text(target.parent_path()) + ": " + folder.error());
  }
  const ExportFolder place{folder->get(), target.parent_path()};

  ExportJournalEntry plan;
  for (const auto& [from, to] : pairs) plan.members.push_back({temporary_name(), to.filename().string(), {}});
  for (size_t i = 0; i < existing.size(); ++i) {
    plan.replaced.push_back({existing[i].filename().string(), temporary_name(), existing_ids[i]});
  }
  plan.id = plan.members.front().staged;
  plan.root = root ? root->path : fs::absolute(place.path);
  plan.pin = root;
  plan.folder = root ? place.path.lexically_relative(root->path) : fs::path();
  // Written down before any hidden copy exists, so that a kill from here on
  // leaves nothing the next start does not know of.
  if (journal) {
    if (auto written = journal->write(plan); !written) return fail("journal export: " + written.error());
  }
  const auto abandon = [&](Status failure) -> Status {
    for (const auto& m : plan.members) (void)remove_tree_at(place.fd, m.staged);
    if (journal) journal->erase(plan.id);
    return failure;
  };

  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [from, to] = pairs[i];
    const fs::path temporary = place.path / plan.members[i].staged;
    auto copied = copy_staged_output(from, place.fd, plan.members[i].staged, temporary);
    if (i == 0) g_export_step_hook.run("copying");
    if (!copied) return abandon(fail(with_target_name(copied.error(), temporary, to)));
  }
  if (kind == "gltf") {
    if (auto rewritten = rewrite_gltf_document(place.fd, plan.members.front().staged, target, source); !rewritten) {
      return abandon(rewritten);
    }
  }
  for (auto& m : plan.members) {
    m.copy = entry_id_at(place.fd, m.staged);
    if (!m.copy) return abandon(fail("copy staged output " + path_text(source) + ": the copy is gone"));
  }
  plan.copied = true;
  if (journal) {
    if (auto written = journal->write(plan); !written) return abandon(fail("journal export: " + written.error()));
  }
  Status placed = put_members_in_place(place, plan);
  if (journal) journal->erase(plan.id);
  return placed;
}

std::string undo_export(const ExportFolder& folder, const ExportJournalEntry& entry) {
  const int dir = folder.fd;
  for (const auto& m : entry.members) {
    if (m.copy && entry_id_at(dir, m.target) == m.copy) (void)remove_tree_at(dir, m.target);
    (void)remove_tree_at(dir, m.staged);
  }
  std::string left;
  for (auto it = entry.replaced.rbegin(); it != entry.replaced.rend(); ++it) {
    if (entry_id_at(dir, it->waiting) != it->old) continue;
    if (rename_no_replace_at(dir, it->waiting, it->target) != 0) {
      left += "; previous output left at " + path_text(folder.path / it->waiting);
    }
  }
  return left;
}

Status put_members_in_place(const ExportFolder& folder, const ExportJournalEntry& entry) {
  const int dir = folder.fd;
  for (const auto& r : entry.replaced) {
    // Only the entry the check saw goes aside: one put there since is not ours.
    if (entry_id_at(dir, r.target) != r.old) continue;
    const int err = rename_no_replace_at(dir, r.target, r.waiting);
    if (err == 0 || err == ENOENT) continue;  // gone meanwhile: nothing to keep
    return fail("replace existing output " + path_text(folder.path / r.target) + ": " + errno_text(err) +
                undo_export(folder, entry));
  }
  g_export_step_hook.run("moved aside");
  for (const auto& m : entry.members) {
    if (m.copy && entry_id_at(dir, m.target) == m.copy) continue;  // placed before a kill
    // Never replaces: whatever stands at the target now appeared after the
    // conflict check, and is not ours to overwrite.
    const int err = m.copy && entry_id_at(dir, m.staged) == m.copy ? rename_no_replace_at(dir, m.staged, m.target)
                                                                   : ENOENT;
    if (err == 0) continue;
    const std::string left = undo_export(folder, entry);
    if (err == EEXIST) return fail("OUTPUT_CONFLICT: 输出已存在: " + path_text(folder.path / m.target) + left);
    return fail("place exported output " + path_text(folder.path / m.target) + ": " + errno_text(err) + left);
  }
  g_export_step_hook.run("placed");
  for (const auto& r : entry.replaced) (void)remove_tree_at(dir, r.waiting);
  return {};
}

void set_export_step_hook_for_testing(std::function<void(const std::string& step)> hook) {
  g_export_step_hook.set(std::move(hook));
}

std::string export_error_code(const std::string& failure) {
  // Free text (a path, a system error) never becomes a stored code.
  const std::string code = failure.substr(0, failure.find(':'));
  const bool upper_code = !code.empty() && code.front() >= 'A' && code.front() <= 'Z' &&
                          std::all_of(code.begin(), code.end(), [](char c) {
                            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                          });
  return upper_code ? code : "EXPORT_FAILED";
}

}  // namespace yelt
