/*
 * Starts agent pairing and manages its request files. start_pairing draws a random challenge,
 * derives a six-digit code from it and records the request in the shared pairing state. It then
 * clears expired request files from the private pairing folder and publishes a new JSON request
 * file by writing a temporary file and renaming it. delete_pairing_file finds a request file by
 * its challenge id, and launch_agent_app opens the deep link through the desktop or an executable
 * named in the environment.
 */
#include "agent_api/methods/access/pairing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "agent_api/methods/access/agent_endpoint.h"
#include "agent_api/methods/protocol/json_rpc.h"
#include "common/clock.h"
#include "common/errno_text.h"
#include "common/fd_io.h"
#include "common/hex_text.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "platform/child_process.h"
#include "platform/desktop_opener.h"
#include "platform/system_random.h"

namespace yelt {
namespace {

// Starts at 1 and is shared by every thread. fetch_add gives each call a distinct value, so two
// ids made in the same second with equal random bytes still differ.
std::atomic<uint64_t> g_agent_id_counter{1};

// Reads a whole file below `dir_fd` without following a link; empty on any failure.
std::optional<std::string> read_file_at(int dir_fd, const char* name) {
  // O_NOFOLLOW makes the open fail when the name itself is a symbolic link.
  const UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = read_all(fd.get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Calls `visit` with each ".json" entry's name and parsed content until it answers true.
void scan_pairing_files(const PrivateDir& dir, const std::function<bool(const char*, const json&)>& visit) {
  // A description of its own, so the listing starts at the top whatever read the folder before.
  const int list_fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  // On success the listing owns list_fd and closedir closes it; only on failure is it closed here.
  DIR* listing = ::fdopendir(list_fd);
  if (!listing) {
    ::close(list_fd);
    return;
  }
  while (dirent* entry = ::readdir(listing)) {
    const std::filesystem::path name(entry->d_name);
    // Skips ".", "..", the hidden ".tmp" files written while publishing, and anything not ending
    // in ".json".
    if (name.extension() != ".json" || name.stem().empty()) continue;
    auto text = read_file_at(dir.fd(), entry->d_name);
    if (!text) continue;
    // Bytes that are not valid UTF-8 are mended before parsing. Files that cannot be read or
    // parsed are passed over silently.
    auto parsed = parse_json(to_valid_utf8(*text));
    if (!parsed) continue;
    if (visit(entry->d_name, *parsed)) break;
  }
  ::closedir(listing);
}

Result<PrivateDir> open_pairing_dir(bool create) {
  // `create` is passed through to open_child: the cleanup of old files opens the folder without
  // it, and the publish step opens it with it.
  YELT_TRY(const auto agent_dir, PrivateDir::open_runtime_dir());
  return agent_dir.open_child("pairing", create);
}

}  // namespace

std::string make_agent_id(const std::string& prefix) {
  std::array<uint8_t, 8> bytes{};
  (void)fill_random(bytes);
  uint64_t r = 0;
  // Packs the eight bytes big-endian into one 64-bit value.
  for (const uint8_t b : bytes) r = (r << 8) | b;
  const int64_t seconds = unix_now();
  const uint64_t c = g_agent_id_counter.fetch_add(1);
  // For prefix "req" this gives "req-<seconds>-", then the random value exclusive-or the counter
  // as 16 zero-padded lowercase hex digits. The buffer holds those 16 digits plus the terminating
  // NUL.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(r ^ c));
  return prefix + "-" + std::to_string(seconds) + "-" + digits;
}

void purge_expired_pairings(PairingSessionState& pairing, int64_t now) {
  // A request whose expiry equals now is already removed.
  std::erase_if(pairing.pairings, [&](const auto& entry) { return entry.second.expires_at <= now; });
}

Result<PairingTicket> start_pairing(AgentState& state, int64_t now) {
  std::array<uint8_t, 16> random{};
  if (auto drawn = fill_random(random); !drawn) return fail("read system random source: " + drawn.error());
  PairingTicket ticket;
  // 32 hex characters from 16 random bytes; a failed draw aborts the pairing.
  ticket.challenge_id = hex_encode(random);
  // The code reuses the first four bytes of the challenge, taken modulo 1000000. A value of
  // 1234567 gives "234567" and 42 gives "000042", so the code always has six digits.
  const uint32_t first = (uint32_t{random[0]} << 24) | (uint32_t{random[1]} << 16) | (uint32_t{random[2]} << 8) |
                         uint32_t{random[3]};
  char code[7];
  std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(first % 1000000u));
  ticket.code = code;
  ticket.request_id = make_agent_id("req");
  ticket.expires_at = now + kPairingLifetimeSeconds;
  ticket.deep_link = std::string(kDeepLinkPrefix) + ticket.request_id;

  {
    auto pairing = state.pairing_sessions.lock();
    if (!pairing) return fail(kPairingStatePoisoned);
    // Purging on each new pairing keeps the in-memory map from growing with abandoned requests.
    // The new request is then stored under its challenge id.
    purge_expired_pairings(**pairing, now);
    (*pairing)->pairings[ticket.challenge_id] = PairingRequest{ticket.challenge_id, ticket.code, ticket.expires_at};
  }

  // The cleanup opens the folder without creating it; when the folder does not exist, there is
  // nothing to remove.
  if (auto existing = open_pairing_dir(false)) {
    std::vector<std::string> expired;
    scan_pairing_files(*existing, [&](const char* name, const json& file) {
      const auto it = file.is_object() ? file.find("expires_at") : file.end();
      if (it == file.end() || !it->is_number_integer()) return false;
      // An unsigned value above INT64_MAX cannot be read as int64_t, so such a file is left in
      // place rather than judged wrongly.
      if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
      if (it->get<int64_t>() <= now) expired.emplace_back(name);
      return false;
    });
    // Names are collected during the listing and removed after it has closed. Failures of unlinkat
    // are ignored.
    for (const auto& name : expired) ::unlinkat(existing->fd(), name.c_str(), 0);
  }

  auto dir = open_pairing_dir(true);
  if (!dir) return fail("create pairing request directory: " + dir.error());

  // The file carries what the agent needs to connect: challenge, code, expiry, protocol and
  // product ids, and socket path. The deep link carries only the request id.
  const json file = {{"challenge_id", ticket.challenge_id}, {"code", ticket.code},
                     {"expires_at", ticket.expires_at},     {"protocol_version", kAgentProtocolVersion},
                     {"request_id", ticket.request_id},     {"server_product_id", kServerProductId},
                     {"socket_path", agent_socket_path()}};
  const std::string final_name = ticket.request_id + ".json";
  const std::string temp_name = "." + ticket.request_id + ".tmp";
  // Mode 0600 leaves the file to its owner, and O_NOFOLLOW refuses a link planted at the temporary
  // name.
  UniqueFd fd(::openat(dir->fd(), temp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("write pairing request: " + errno_text(errno));
  const Status written = write_all(fd.get(), to_json_text(file));
  // The close result is kept apart from the write result, so each failure is reported with its own
  // cause and the descriptor is closed either way.
  const int closed = fd.close();
  if (!written) return fail("write pairing request: " + written.error());
  if (closed != 0) return fail("write pairing request: " + errno_text(errno));
  // The rename publishes the request. A reader listing ".json" files sees either no file or a
  // complete one, never a partial write.
  if (::renameat(dir->fd(), temp_name.c_str(), dir->fd(), final_name.c_str()) != 0) {
    return fail("publish pairing request: " + errno_text(errno));
  }
  return ticket;
}

void delete_pairing_file(const std::string& challenge_id) {
  auto dir = open_pairing_dir(false);
  if (!dir) return;
  std::optional<std::string> match;
  // Returning true stops the scan, so only the first matching file is deleted.
  scan_pairing_files(*dir, [&](const char* name, const json& file) {
    const auto it = file.is_object() ? file.find("challenge_id") : file.end();
    if (it != file.end() && it->is_string() && it->get_ref<const std::string&>() == challenge_id) {
      match = name;
      return true;
    }
    return false;
  });
  if (match) ::unlinkat(dir->fd(), match->c_str(), 0);
}

std::string serialize_pairing_ticket(const PairingTicket& ticket) {
  // ordered_json keeps insertion order, so the text always lists request_id first and deep_link
  // last.
  ordered_json out;
  out["request_id"] = ticket.request_id;
  out["challenge_id"] = ticket.challenge_id;
  out["code"] = ticket.code;
  out["expires_at"] = ticket.expires_at;
  out["deep_link"] = ticket.deep_link;
  return to_json_text(out);
}

Status launch_agent_app(const std::string& deep_link) {
  // The desktop's opener is asked only when it knows a program for the link:
  // without one it would show the link in the web browser and report success.
  if (desktop_handles_scheme(deep_link.substr(0, deep_link.find(':')))) {
    auto opened = open_with_desktop(deep_link);
    // Falls through to the executable when the opener cannot be run or reports failure.
    if (opened && opened->success()) return {};
  }
  const char* program = std::getenv("TELVARO_EXECUTABLE");
  std::error_code ec;
  // The variable must name an existing regular file. An unset or empty value, or a check that
  // errors, leads to the failure below.
  if (program && *program && std::filesystem::is_regular_file(program, ec)) {
    SpawnOptions options;
    // A bare name is the file that was checked, not one found on PATH.
    options.program = std::string(program).find('/') == std::string::npos ? "./" + std::string(program) : program;
    options.args = {deep_link};
    // The program is started detached, with the deep link as its only argument.
    if (auto started = spawn_detached(options); !started) return fail("启动奎洛智能体失败: " + started.error());
    return {};
  }
  return fail("未找到奎洛智能体。请先安装奎洛，或手动打开 " + deep_link);
}

// Fixed connection facts for a client; only the socket path is computed at call time.
json describe_agent_connection() {
  return json{{"protocol_version", kAgentProtocolVersion},
              {"server_product_id", kServerProductId},
              {"transport", "named_pipe_pending"},
              {"socket_path", agent_socket_path()},
              {"max_frame_bytes", kMaxFrameBytes}};
}

}  // namespace yelt
