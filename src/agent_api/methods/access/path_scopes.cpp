/*
 * Grants and checks path scopes: time-limited permissions to name paths within one folder or one
 * file, kept in the shared scope map under a lock. grant_scope refuses a symbolic link as the last
 * component and any path in the program's own folders. It then records the root's canonical path
 * together with its device and inode. Later lookups pin that root again, resolve the requested
 * path canonically and require it to stay within the root. They also refuse the program's
 * database, journal and workspace files, even when reached through hard links. Expired scopes are
 * purged lazily on grant and lookup.
 */
#include "agent_api/methods/access/path_scopes.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include "common/clock.h"
#include "common/hex_text.h"
#include "common/path_within.h"
#include "platform/system_random.h"

namespace yelt {
namespace fs = std::filesystem;

namespace {

// Both build "scope_denied" errors; they differ only in their code and final flag, which is true
// only when the scope state itself could not be locked.
AgentError scope_denied(std::string_view code) { return make_agent_error("scope_denied", code, false); }
AgentError scope_state_unavailable() { return make_agent_error("scope_denied", "agent.scope.state_unavailable", true); }

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A trailing separator would make lstat follow a link that ends the path.
std::string without_trailing_separators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Result<std::string> make_scope_id() {
  std::array<uint8_t, 16> bytes{};
  if (auto filled = fill_random(bytes); !filled) return fail("make scope id: " + filled.error());
  // "scope-" followed by 32 hex digits. A failed random draw fails the grant rather than issuing
  // an id from unfilled bytes.
  return "scope-" + hex_encode(bytes);
}

void purge_expired_scopes(std::map<std::string, PathScope>& scopes, int64_t now) {
  // A scope stays valid through the second equal to its expiry and is removed only after it,
  // matching the check in resolve_scoped_path.
  std::erase_if(scopes, [&](const auto& entry) { return entry.second.expires_at < now; });
}

// The last component of a path as a file name: none for the root, "." or "..".
std::optional<fs::path> last_name(const fs::path& path) {
  const fs::path name = path.filename();
  // "/a/b.txt" gives "b.txt", while "/a/.." gives none, so a new output cannot be named by a path
  // that moves upward.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

bool is_symbolic_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether the canonical `path` lies in the program's data or runtime folder.
bool in_private_folder(const AgentState& state, const fs::path& path) {
  for (const auto& folder : state.private_folders) {
    std::error_code ec;
    // When a folder cannot be resolved, its path as given is compared instead, so the error does
    // not drop it from the check.
    const fs::path canonical = fs::weakly_canonical(fs::path(folder), ec);
    if (path_is_within(path, ec ? fs::path(folder) : canonical)) return true;
  }
  return false;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a file of the workspace tree is the file `st`; links are not followed.
bool in_workspace(const fs::path& workspace, const struct stat& st) {
  struct stat folder {};
  // Hard links cannot cross devices, so a file on a different device from the workspace is never
  // one of its files, and the tree walk is skipped.
  if (::stat(workspace.c_str(), &folder) != 0 || folder.st_dev != st.st_dev) return false;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(workspace, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) == 0 && S_ISREG(entry.st_mode) && same_file(entry, st)) return true;
  }
  return false;
}

// Whether `path` is, by device and inode, one of the program's own files.
bool is_program_file(const AgentState& state, const fs::path& path) {
  struct stat st {};
  // An empty database path disables the check, and only regular files are compared.
  if (state.database_path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The database itself (empty suffix) plus its rollback journal, write-ahead log and
  // shared-memory files.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    struct stat own {};
    if (::stat((state.database_path + suffix).c_str(), &own) == 0 && same_file(own, st)) return true;
  }
  // A file of the workspace seen under another name is a second link to it.
  return st.st_nlink > 1 && in_workspace(fs::path(state.database_path).parent_path() / "jobs", st);
}

// The scope's root as granted: the same canonical path, reached without a
// link swapped in above it, and the same folder by device and inode.
AgentResult<fs::path> pinned_root(const PathScope& scope) {
  std::error_code ec;
  // The stored root is canonical, so any difference now means a link or rename somewhere above it.
  const fs::path root = fs::canonical(fs::path(scope.root), ec);
  if (ec || root != fs::path(scope.root)) return scope_denied("agent.scope.root_unavailable");
  struct stat st {};
  // Device and inode catch a folder replaced by another at the same path.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != scope.root_device ||
      st.st_ino != scope.root_inode) {
    return scope_denied("agent.scope.root_unavailable");
  }
  return root;
}

}  // namespace

Result<ScopeGrant> grant_scope(AgentState& state, const std::string& path, int64_t now) {
  // "link/.", "link/./" and "link/sub/.." name the link itself, and are judged so.
  const std::string own = without_trailing_separators(fs::path(path).lexically_normal().native());
  struct stat link_stat {};
  if (::lstat(own.c_str(), &link_stat) != 0) return fail("inspect scope path: " + os_error_text(errno));
  if (S_ISLNK(link_stat.st_mode)) return fail("scope path must not be a symbolic link");
  std::error_code ec;
  // Links above the last component are resolved here. The canonical path is what is stored and
  // compared later.
  const fs::path canonical = fs::canonical(fs::path(own), ec);
  if (ec) return fail("resolve scope path: " + ec.message());
  struct stat resolved {};
  if (::stat(canonical.c_str(), &resolved) != 0) return fail("inspect resolved scope path: " + os_error_text(errno));

  // The database, the workspace with every job's private results, and the
  // runtime folder are the program's alone.
  if (in_private_folder(state, canonical)) return fail("scope path lies in the program's own folders");

  PathScope scope;
  if (S_ISDIR(resolved.st_mode)) {
    scope.root = canonical.native();
  } else {
    // A granted file makes its parent the root and admits that file alone. The parent is inspected
    // again so that the stored device and inode belong to the folder, not the file.
    if (!canonical.has_relative_path()) return fail("scope file has no parent directory");
    scope.root = canonical.parent_path().native();
    scope.file = canonical.native();
    if (::stat(scope.root.c_str(), &resolved) != 0) return fail("inspect resolved scope path: " + os_error_text(errno));
  }
  scope.root_device = resolved.st_dev;
  scope.root_inode = resolved.st_ino;
  YELT_TRY(const std::string scope_id, make_scope_id());

  // The lock is taken only after the file-system work.
  auto scopes = state.scopes.lock();
  if (!scopes) return fail(kScopeStatePoisoned);
  purge_expired_scopes(**scopes, now);
  // A grant at time 1000 expires at 2800 and stays usable through that second.
  scope.expires_at = now + kScopeLifetimeSeconds;
  (**scopes)[scope_id] = scope;
  return ScopeGrant{scope_id, scope.expires_at};
}

Result<ScopeGrant> grant_input_scope(const std::string& path, AgentState& state) {
  return grant_scope(state, path, unix_now());
}

Result<ScopeGrant> grant_output_scope(const std::string& path, AgentState& state) {
  std::error_code ec;
  // An existing folder becomes the scope itself; anything else, including a file not yet created,
  // is granted through its parent. "/out/a.txt" grants "/out", while a bare "a.txt" has an empty
  // parent and fails.
  if (fs::is_directory(fs::path(path), ec)) return grant_scope(state, path, unix_now());
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return fail("output path has no parent directory");
  return grant_scope(state, parent.native(), unix_now());
}

std::string serialize_scope_grant(const ScopeGrant& grant) {
  ordered_json out;
  out["scope_id"] = grant.scope_id;
  out["expires_at"] = grant.expires_at;
  return to_json_text(out);
}

AgentResult<EngineContext> find_scope(AgentState& state, const JsonRpcRequest& request, int64_t now) {
  const json* scope_id = nullptr;
  // Missing params, params that are not an object, and a non-string scope_id are all reported as
  // an unknown scope.
  if (request.params && request.params->is_object()) {
    const auto it = request.params->find("scope_id");
    if (it != request.params->end() && it->is_string()) scope_id = &*it;
  }
  if (!scope_id) return scope_denied("agent.scope.unknown");
  auto scopes = state.scopes.lock();
  if (!scopes) return scope_state_unavailable();
  // Purging first means an expired scope is reported here as unknown, not as expired.
  purge_expired_scopes(**scopes, now);
  const std::string& id = scope_id->get_ref<const std::string&>();
  const auto found = (*scopes)->find(id);
  if (found == (*scopes)->end()) return scope_denied("agent.scope.unknown");
  // The root is pinned again on every lookup, so a folder swapped since the grant fails now.
  if (auto root = pinned_root(found->second); !root) return root.error();
  EngineContext context;
  context.engine_path = state.context.engine_path;
  context.manifest = state.context.manifest;
  context.root = found->second.root;
  context.file = found->second.file;
  context.scope_id = id;
  context.root_device = found->second.root_device;
  context.root_inode = found->second.root_inode;
  return context;
}

// Checks an existing path against a bare root with no scope. The root is canonicalized but not
// pinned by device and inode, and a target that does not resolve is "not_found".
AgentResult<std::string> check_path_in_scope(const std::string& root, const std::string& path) {
  const fs::path given(path);
  // A relative path is taken under the root; an absolute one must still resolve inside it.
  const fs::path candidate = given.is_absolute() ? given : fs::path(root) / given;
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(fs::path(root), ec);
  if (ec) return scope_denied("agent.scope.root_unavailable");
  const fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return scope_denied("agent.input.not_found");
  if (!path_is_within(canonical, canonical_root)) return scope_denied("agent.scope.path_escape");
  return canonical.native();
}

AgentResult<std::string> resolve_scoped_path(AgentState& state, const std::string& scope_id, const std::string& path,
                                             ScopedPathKind kind, int64_t now, PinnedFolder* root_out) {
  // Held across the file-system calls: the scope cannot change meanwhile.
  auto scopes = state.scopes.lock();
  if (!scopes) return scope_state_unavailable();
  const auto found = (*scopes)->find(scope_id);
  if (found == (*scopes)->end()) return scope_denied("agent.scope.unknown");
  const PathScope& scope = found->second;
  // Expiry is checked without purging, so a stale scope is reported as expired and the map is left
  // unchanged.
  if (scope.expires_at < now) return scope_denied("agent.scope.expired");

  auto pinned = pinned_root(scope);
  if (!pinned) return pinned.error();
  const fs::path& root = *pinned;
  const fs::path given(path);
  const fs::path candidate = given.is_absolute() ? given : root / given;

  std::error_code ec;
  // Canonical resolution follows every link, so the containment check below judges the real
  // location.
  fs::path resolved = fs::canonical(candidate, ec);
  if (ec) {
    if (kind == ScopedPathKind::kInput) return scope_denied("agent.input.not_found");
    // A link whose target is missing names a place outside what was checked.
    if (is_symbolic_link(candidate)) return scope_denied("agent.scope.path_escape");
    // The root "/" has no relative part and cannot name a new output.
    if (!candidate.has_relative_path()) return scope_denied("agent.output.invalid_path");
    const fs::path parent = candidate.parent_path();
    if (parent.empty()) return scope_denied("agent.output.invalid_path");
    std::error_code parent_ec;
    // A new output's folder must exist; only the last name may be missing. With root "/r",
    // "out/new.txt" resolves its parent to "/r/out" and becomes "/r/out/new.txt".
    const fs::path canonical_parent = fs::canonical(parent, parent_ec);
    if (parent_ec) return scope_denied_error(parent_ec);
    const auto name = last_name(candidate);
    if (!name) return scope_denied("agent.output.invalid_path");
    resolved = canonical_parent / *name;
  }
  // Tested against the pinned root after every link is resolved, so "../x" or a link pointing out
  // of the root is refused.
  if (!path_is_within(resolved, root)) return scope_denied("agent.scope.path_escape");
  // Even inside a granted folder, the program's own files stay refused, including hard links to
  // them.
  if (auto own = refuse_program_files(state, resolved.native()); !own) return own.error();
  if (kind == ScopedPathKind::kExportDestination && resolved == root) return scope_denied("agent.scope.path_escape");
  // A file scope admits only its single file, compared in canonical form.
  if (scope.file && resolved != fs::path(*scope.file)) return scope_denied("agent.scope.path_not_granted");
  // The root goes out with its device and inode, so later writes can confirm they still land in
  // the same folder.
  if (root_out) *root_out = PinnedFolder{root, scope.root_device, scope.root_inode};
  return resolved.native();
}

AgentStatus refuse_program_files(const AgentState& state, const std::string& path) {
  // Both kinds of refusal return the same code as an escape from the scope.
  if (in_private_folder(state, fs::path(path)) || is_program_file(state, fs::path(path))) {
    return scope_denied("agent.scope.path_escape");
  }
  return {};
}

AgentStatus recheck_stored_input(const AgentState& state, const json& request) {
  const auto input = request.find("input");
  // A stored request without a string "input" has nothing to recheck and passes.
  if (input == request.end() || !input->is_string()) return {};
  const std::string& checked = input->get_ref<const std::string&>();
  std::error_code ec;
  const fs::path now_resolved = fs::canonical(fs::path(checked), ec);
  if (ec) return scope_denied("agent.input.not_found");
  // The stored input was canonical when it was checked, so a difference now means a link or rename
  // lies on its way.
  if (now_resolved != fs::path(checked)) return scope_denied("agent.scope.path_escape");
  return refuse_program_files(state, checked);
}

std::vector<std::string> paths_known_to_program(AgentState& state) {
  std::vector<std::string> paths;
  for (const auto& folder : state.private_folders) {
    paths.push_back(folder);
    std::error_code ec;
    // Each private folder is listed both as given and, when it resolves, in canonical form, so
    // either spelling can be matched.
    const fs::path canonical = fs::weakly_canonical(fs::path(folder), ec);
    if (!ec) paths.push_back(canonical.native());
  }
  auto scopes = state.scopes.lock();
  // If the scope lock is unavailable, only the private folders are returned.
  if (!scopes) return paths;
  for (const auto& [id, scope] : **scopes) {
    paths.push_back(scope.root);
    if (scope.file) paths.push_back(*scope.file);
  }
  return paths;
}

}  // namespace yelt
