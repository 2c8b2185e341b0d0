#include "auth/local_login_service.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include "auth/auth_errors.h"
#include "common/errno_text.h"

namespace yelt {
namespace {

constexpr const char* kServiceName = "yelt-login-service";

// The service's one line on standard output, once it listens.
std::optional<std::string> announced_url(const std::string& line) {
  static const std::regex announcement(R"(^yelt-login-service listening on (http://127\.0\.0\.1:[0-9]{1,5})$)");
  std::smatch match;
  if (!std::regex_match(line, match, announcement)) return std::nullopt;
  return match[1].str();
}

// The first line on `fd`, without its line feed; empty when the stream ends,
// fails or stays silent until `deadline`.
std::string first_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  // A line still without a feed after 200 bytes counts as no announcement, so a chatty child
  // cannot grow the buffer without end.
  constexpr size_t kLongest = 200;
  while (line.size() < kLongest) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    // The wait is recomputed from the deadline before each byte, so the total time across all
    // reads and signal retries stays within the one deadline.
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char c = 0;
    // One byte per read, so nothing after the line feed is taken out of the pipe.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

}  // namespace

LocalLoginService::LocalLoginService(std::string program, std::chrono::milliseconds start_timeout)
    : program_(std::move(program)), start_timeout_(start_timeout) {}

Result<std::string> LocalLoginService::base_url() {
  std::lock_guard lock(mutex_);
  if (child_ && !child_->try_wait()) return url_;
  return start();
}

Result<std::string> LocalLoginService::start() {
  // Cleared first, so a failed start leaves no stale child or URL and the next call tries again.
  child_.reset();
  url_.clear();
  SpawnOptions options;
  options.program = program_;
  options.stdout_mode = ChildOutput::kCapture;
  // Its own complaints go where the program's go.
  options.stderr_mode = ChildOutput::kInherit;
  options.die_with_host = true;
  auto spawned = ChildProcess::spawn(options);
  if (!spawned) return fail(std::string(kLocalServiceFailedPrefix) + program_ + ": " + spawned.error());
  const std::string line = first_line(spawned->stdout_pipe(), std::chrono::steady_clock::now() + start_timeout_);
  const auto url = announced_url(line);
  if (!url) {
    // Asked before the kill, so the message tells an exit of the child's own from silence; the
    // wait then reaps the killed child.
    const auto ended = spawned->try_wait();
    spawned->kill();
    spawned->wait();
    return fail(std::string(kLocalServiceFailedPrefix) + program_ + " (" +
                (ended ? ended->describe() : std::string("它没有报出监听地址")) + ")");
  }
  child_.emplace(std::move(*spawned));
  url_ = *url;
  return url_;
}

std::optional<std::string> login_service_beside_program() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const std::string beside = (self.parent_path() / kServiceName).string();
  if (::access(beside.c_str(), X_OK) != 0) return std::nullopt;
  return beside;
}

}  // namespace yelt
