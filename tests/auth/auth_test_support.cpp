#include "auth/auth_test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace yelt::testing {

// Each run of the script appends its first argument to opened.log. If keep-browser existed at that
// moment, it also starts a detached `sh` whose $0 is the release path and whose $1 is the
// argument. The loop runs at most 1200 × 0.05 s = 60 s.
FakeOpener::FakeOpener(int exit_code) {
  const auto script = dir_ / "xdg-open";
  const auto log = dir_ / "opened.log";
  // The browser waits (at most a minute) until the guard ends or its folder is gone.
  const std::string browser =
      "i=0; while [ $i -lt 1200 ] && [ -d \"${0%/*}\" ] && [ ! -e \"$0\" ]; do sleep 0.05; i=$((i+1)); done";
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n" + "if [ -e '" +
                         (dir_ / "keep-browser").string() + "' ]; then sh -c '" + browser + "' '" +
                         (dir_ / "release").string() + "' \"$1\" </dev/null >/dev/null 2>&1 & fi\nexit " +
                         std::to_string(exit_code) + "\n");
  ::chmod(script.c_str(), 0755);
  // If PATH is unset, "/usr/bin:/bin" follows the temporary folder instead.
  const char* old = std::getenv("PATH");
  path_.emplace("PATH", dir_.path().string() + ":" + (old ? old : "/usr/bin:/bin"));
}

FakeOpener::~FakeOpener() { write_file(dir_ / "release", ""); }

// The script checks for this file on each run, so only openings after this call leave a browser
// running.
void FakeOpener::keep_browser() { write_file(dir_ / "keep-browser", ""); }

namespace {

// Only these five references are decoded; any other `&` sequence is copied as it is. The cursor
// skips past each replacement, so "&amp;lt;" becomes "&lt;", not "<".
std::string decode_references(std::string_view text) {
  static const std::pair<std::string_view, char> kReferences[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [reference, ch] : kReferences) {
      if (text.substr(i, reference.size()) == reference) {
        out += ch;
        i += reference.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

// `until` moves the shared cursor `i` to the first character matching `stop` and returns the span
// it passed. For example, `<a href='x&amp;y'>` gives tag "a" with the attribute ("href", "x&y").
// An attribute without `=` gets an empty value. An unclosed quote takes the rest of the input.
std::vector<PagePiece> read_page(const std::string& html) {
  std::vector<PagePiece> pieces;
  size_t i = 0;
  const auto until = [&](auto stop) {
    const size_t from = i;
    while (i < html.size() && !stop(html[i])) ++i;
    return std::string_view(html).substr(from, i - from);
  };
  while (i < html.size()) {
    if (html[i] != '<') {
      pieces.push_back({"", {}, decode_references(until([](char c) { return c == '<'; }))});
      continue;
    }
    ++i;
    PagePiece tag;
    // An end tag keeps its slash in the name, such as "/a", because only whitespace or `>` ends
    // the name.
    tag.tag = until([](char c) { return is_html_space(c) || c == '>'; });
    for (;;) {
      // Skipping `/` along with whitespace lets a self-closing `/>` reach the `>` check.
      until([](char c) { return !is_html_space(c) && c != '/'; });
      if (i >= html.size() || html[i] == '>') break;
      std::string name(until([](char c) { return is_html_space(c) || c == '=' || c == '>'; }));
      std::string value;
      if (i < html.size() && html[i] == '=') {
        ++i;
        const char quote = i < html.size() ? html[i] : '\0';
        if (quote == '"' || quote == '\'') {
          ++i;
          value = decode_references(until([quote](char c) { return c == quote; }));
          if (i < html.size()) ++i;
        } else {
          value = decode_references(until([](char c) { return is_html_space(c) || c == '>'; }));
        }
      }
      tag.attributes.emplace_back(std::move(name), std::move(value));
    }
    // A tag cut off by the end of the input is still recorded.
    if (i < html.size()) ++i;
    pieces.push_back(std::move(tag));
  }
  return pieces;
}

// Returns the href of the first `a` tag in document order that has one; the tag name is compared
// exactly.
std::string forwarded_address(const std::string& page_html) {
  for (const auto& piece : read_page(page_html)) {
    if (piece.tag != "a") continue;
    for (const auto& [name, value] : piece.attributes) {
      if (name == "href") return value;
    }
  }
  return {};
}

std::vector<std::string> all_command_lines() {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only numeric entries are processes; skipping the others also leaves out aliases such as
    // "self", which would repeat a process. Each line keeps its NUL separators between arguments.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read ("No such process"): skip it.
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      lines.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
    }
  }
  return lines;
}

// Saves the process default stack size, then sets it to 2^46 bytes (about 70 TB). Threads created
// with default attributes then cannot get a stack.
ThreadStartsFail::ThreadStartsFail() {
  pthread_attr_t attr;
  ::pthread_getattr_default_np(&attr);
  ::pthread_attr_getstacksize(&attr, &previous_stack_);
  ::pthread_attr_setstacksize(&attr, size_t{1} << 46);
  ::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
}

// Puts back the stack size saved by the constructor.
ThreadStartsFail::~ThreadStartsFail() {
  pthread_attr_t attr;
  ::pthread_getattr_default_np(&attr);
  ::pthread_attr_setstacksize(&attr, previous_stack_);
  ::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
}

// One entry per opening, in order; empty if the script never ran and the log does not exist.
std::vector<std::string> FakeOpener::opened() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "opened.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string interface_address(int family) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  // The loop stops at the first usable address. A link-local IPv6 entry leaves `text` empty, so
  // the search goes on.
  for (const ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != family || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP)) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else {
      const auto& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_LINKLOCAL(&v6)) ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Gives nullopt only when the connection fails; otherwise it returns whatever arrived, possibly
// empty. The 20 s receive time-out ends the read if the peer stays silent.
std::optional<std::string> exchange_raw(int port, const std::string& request, bool stay_open) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // An empty request sends nothing, like a browser preconnect. MSG_NOSIGNAL turns a send to a
  // closed peer into an error instead of SIGPIPE.
  if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Closing the write side marks the request complete. With stay_open, the peer sees a connection
  // that says nothing more.
  if (!stay_open) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Any connect failure counts as refusing, not only a refused connection.
bool port_refuses(int port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

bool port_listening(int port) {
  std::ifstream in("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st;
    fields >> slot >> local >> remote >> st;
    if (local == wanted && st == "0A") return true;
  }
  return false;
}

StderrCapture::StderrCapture() {
  ::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  const int fd = ::open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

// Restores standard error if finish was not called.
StderrCapture::~StderrCapture() { (void)finish(); }

std::string StderrCapture::finish() {
  // saved_ = -1 makes a later call only read the file again. Flushing before dup2 keeps buffered
  // text in the capture.
  if (saved_ >= 0) {
    ::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  return read_file(dir_ / "stderr.txt");
}

}  // namespace yelt::testing
