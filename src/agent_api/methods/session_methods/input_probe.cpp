#include "agent_api/methods/session_methods/input_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "agent_api/methods/access/agent_endpoint.h"
#include "agent_api/methods/access/path_scopes.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "platform/child_process.h"
#include "platform/private_dir.h"

namespace yelt {
namespace {

std::atomic<uint64_t> g_probe_counter{1};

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

  auto dir = PrivateDir::open_runtime_dir();
  if (!dir) return probe_start_failed();
  const std::string name = kProbeFilePrefix + std::to_string(::getpid()) + "-" +
                           std::to_string(g_probe_counter.fetch_add(1)) + ".json";
  const std::string output = (std::filesystem::path(agent_private_dir()) / name).string();

  SpawnOptions options;
  options.program = scope.engine_path;
  // Paths go to the engine as the bytes they are, so it opens exactly the file that was checked.
  options.args = {"probe", "--input", *input, "--output", output};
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
