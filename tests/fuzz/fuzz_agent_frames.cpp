// The agent connection as a client drives it: any bytes on the socket, cut
// into frames at newlines, each answered by one line.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "agent_api/methods/access/agent_state.h"
#include "agent_api/server/agent_connection.h"
#include "common/fd_io.h"
#include "common/json_io.h"
#include "support/null_agent_hosts.h"
#include "support/temp_dir.h"

namespace {

yelt::AgentState& state() {
  static yelt::testing::TempDir dir;
  static std::shared_ptr<yelt::AgentState> opened = [] {
    // No engine: the manifest falls back, and nothing is ever converted.
    auto s = yelt::open_agent_state((dir / "no-engine").string(), dir.path().string(),
                                    (dir / "jobs.sqlite3").string(), std::make_shared<yelt::testing::NullJobHost>());
    if (!s) std::abort();
    return *s;
  }();
  return *opened;
}

size_t count_frames(std::string_view bytes) {
  size_t frames = 0;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t lf = bytes.find('\n', start);
    ++frames;
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::string answers;
  std::thread client([&] {
    if (!yelt::send_all(fds[0], bytes)) std::abort();
    ::shutdown(fds[0], SHUT_WR);
    char buf[8192];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answers.append(buf, static_cast<size_t>(n));
  });
  yelt::serve_agent_connection(fds[1], state());
  ::close(fds[1]);
  client.join();
  ::close(fds[0]);

  // One whole JSON line per frame, in order.
  size_t lines = 0;
  size_t start = 0;
  while (start < answers.size()) {
    const size_t lf = answers.find('\n', start);
    if (lf == std::string::npos) std::abort();
    auto parsed = yelt::parse_json(std::string_view(answers).substr(start, lf - start));
    if (!parsed || !parsed->is_object() || (*parsed)["jsonrpc"] != "2.0") std::abort();
    ++lines;
    start = lf + 1;
  }
  if (lines != count_frames(bytes)) std::abort();
  return 0;
}
