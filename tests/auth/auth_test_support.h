// Helpers shared by the account-session tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/polling.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/thread_names.h"

namespace yelt::testing {

// A stand-in `xdg-open` early on PATH: a real program that records the
// argument it was given and exits with `exit_code`. Once `keep_browser` was
// called it also leaves a stand-in browser running with the argument on its
// command line, as a real opener does, until the guard ends.
class FakeOpener {
 public:
  explicit FakeOpener(int exit_code = 0);
  ~FakeOpener();
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;
  std::vector<std::string> opened() const;
  void keep_browser();

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

// A page read as a browser's tokenizer reads it: each tag with its
// attributes, or a run of text between tags; character references decoded.
struct PagePiece {
  std::string tag;  // empty for text; "/a" for an end tag
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
};
std::vector<PagePiece> read_page(const std::string& html);

// The address that a forwarding page sends the browser on to (the target of
// its link), read as a browser would; empty when there is none.
std::string forwarded_address(const std::string& page_html);

// The command lines of every process, as any local user can read them.
std::vector<std::string> all_command_lines();

// New threads of this process cannot start while the guard lives (their
// default stack is made larger than any address space).
class ThreadStartsFail {
 public:
  ThreadStartsFail();
  ~ThreadStartsFail();
  ThreadStartsFail(const ThreadStartsFail&) = delete;
  ThreadStartsFail& operator=(const ThreadStartsFail&) = delete;

 private:
  size_t previous_stack_ = 0;
};

// An address of an interface of this machine that is up and not loopback,
// in `family` (AF_INET or AF_INET6; link-local IPv6 ones left out, they
// need a zone), as text; empty when there is none.
std::string interface_address(int family);

// Sends `request` to 127.0.0.1:port, ends the sending side unless
// `stay_open`, and reads until the peer closes.
std::optional<std::string> exchange_raw(int port, const std::string& request, bool stay_open = false);

// True when nothing listens on 127.0.0.1:port any more.
bool port_refuses(int port);

// True while a socket listens on 127.0.0.1:port (read from /proc, without connecting).
bool port_listening(int port);


// Standard error of this process goes to a file until `finish`.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string finish();

 private:
  TempDir dir_;
  int saved_ = -1;
};

}  // namespace yelt::testing
