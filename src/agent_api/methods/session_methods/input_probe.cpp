#include "agent_api/methods/session_methods/input_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "agent_api/methods/access/agent_endpoint.h"
#include "agent_api/methods/access/path_scopes.h"
#include "common/fd_io.h"
#include "common/test_hook.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "platform/child_process.h"
#include "platform/confined_files.h"
#include "platform/private_dir.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;

std::atomic<uint64_t> g_probe_counter{1};
TestHook<const std::string&> g_probe_step_hook;

AgentError probe_path_escape() { return make_agent_error("scope_denied", "agent.scope.path_escape", false); }

// The input's folder held open, reached from the scope's root as granted
// without crossing a link, and the input's name in it (empty when the input
// is the root itself).
struct HeldInput {
  UniqueFd folder;
  std::string name;
};

AgentResult<HeldInput> hold_input(const EngineContext& scope, const std::string& input) {
  auto root = open_pinned_folder(PinnedFolder{scope.root, scope.root_device, scope.root_inode});
  if (!root) return make_agent_error("scope_denied", "agent.scope.root_unavailable", false);
  const fs::path relative = fs::path(input).lexically_relative(scope.root);
  if (relative.empty() || *relative.begin() == "..") return probe_path_escape();
  if (relative == ".") return HeldInput{std::move(*root), ""};
  auto folder = open_dir_beneath(root->get(), relative.parent_path());
  if (!folder) return probe_path_escape();
  HeldInput held{std::move(*folder), relative.filename().string()};
  // The input itself was checked free of links too.
  struct stat st {};
  if (::fstatat(held.folder.get(), held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
    return probe_path_escape();
  }
  return held;
}

// The input as the engine opens it: through the held folder, never through
// the folders' paths again, so a root or folder swapped for a link meanwhile
// is not followed. The root itself can only be named by its path.
std::string engine_input_path(const HeldInput& held, const std::string& input) {
  if (held.name.empty()) return input;
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held.folder.get()) + "/" + held.name;
}

AgentError probe_start_failed() {
  return make_agent_error("engine_unavailable", "agent.engine.probe_start_failed", true);
}

// The whole file as UTF-8 text, without following a link; none on any failure.
std::optional<std::string> read_probe_file(const PrivateDir& dir, const std::string& name) {
  const UniqueFd fd(::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = read_all(fd.get());
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

void set_probe_step_hook_for_testing(std::function<void(const std::string& step)> hook) {
  g_probe_step_hook.set(std::move(hook));
}

AgentError attach_probe_details(AgentError error, json document) {
  error.details.reset();
  try {
    error.details = json{{"probe", std::move(document)}}.dump();
  } catch (const json::exception&) {
    // A value that cannot be written leaves the error without details.
  }
  return error;
}

AgentResult<JsonRpcResponse> probe_input(AgentState& state, const JsonRpcRequest& request,
                                         const EngineContext& scope, std::chrono::milliseconds timeout) {
  const json* path_param = nullptr;
  if (request.params && request.params->is_object()) {
    const auto it = request.params->find("path");
    if (it != request.params->end() && it->is_string()) path_param = &*it;
  }
  if (!path_param) return make_agent_error("scope_denied", "agent.input.path_missing", false);
  const std::string& path = path_param->get_ref<const std::string&>();
  auto input = check_path_in_scope(scope.root, path);
  if (!input) return input.error();
  if (scope.file && std::filesystem::path(*input) != std::filesystem::path(*scope.file)) {
    return make_agent_error("scope_denied", "agent.scope.path_not_granted", false);
  }
  if (auto own = refuse_program_files(state, *input); !own) return own.error();
  g_probe_step_hook.run("in scope");
  auto held = hold_input(scope, *input);
  if (!held) return held.error();
  g_probe_step_hook.run("checked");

  auto dir = PrivateDir::open_runtime_dir();
  if (!dir) return probe_start_failed();
  const std::string name = kProbeFilePrefix + std::to_string(::getpid()) + "-" +
                           std::to_string(g_probe_counter.fetch_add(1)) + ".json";
  const std::string output = (std::filesystem::path(agent_private_dir()) / name).string();

  SpawnOptions options;
  options.program = scope.engine_path;
  // Paths go to the engine as the bytes they are, so it opens exactly the file that was checked.
  options.args = {"probe", "--input", engine_input_path(*held, *input), "--output", output};
  if (held->name.empty()) {
    // Named by its path, the root must still be the folder granted: the
    // engine reads from that very folder (for a folder input, the root
    // itself, not the folder above it) or not at all.
    options.args.insert(options.args.end(), {"--input-folder", std::to_string(scope.root_device) + ":" +
                                                                   std::to_string(scope.root_inode)});
  }
  // The scope may hold the program's own folders: no file the input names is read from them.
  for (const std::string& folder : state.private_folders) {
    options.args.insert(options.args.end(), {"--program-folder", folder});
  }
  options.die_with_host = true;
  auto run = run_and_capture(options, timeout, CapturedText::kDiscard);
  if (!run) return probe_start_failed();
  if (run->timed_out) {
    ::unlinkat(dir->fd(), name.c_str(), 0);
    return probe_start_failed();
  }

  std::optional<std::string> text = read_probe_file(*dir, name);
  ::unlinkat(dir->fd(), name.c_str(), 0);
  std::optional<json> document;
  if (text) {
    if (auto parsed = parse_json(*text)) document = std::move(*parsed);
  }
  if (!run->status.success()) {
    AgentError failed = make_agent_error("capability_unavailable", "agent.input.probe_failed", false);
    if (document) return attach_probe_details(std::move(failed), std::move(*document));
    return failed;
  }
  if (!document) return make_agent_error("engine_unavailable", "agent.engine.invalid_probe", true);
  return make_response(request, json{{"path", path}, {"probe", std::move(*document)}});
}

}  // namespace yelt
