/*
 * Fills a buffer from getrandom or, while a ScriptedRandomForTesting guard lives, from the guard's
 * function. One mutex covers the scripted function's install, removal and every call of it, so a
 * guard cannot end in the middle of a call.
 */
#include "platform/system_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/errno_text.h"

namespace yelt {
namespace {

std::mutex g_mutex;
std::function<void(std::span<uint8_t>)> g_scripted;

}  // namespace

Status fill_random(std::span<uint8_t> out) {
  {
    std::lock_guard lock(g_mutex);
    // The scripted source runs with the lock held, so concurrent callers are answered one at a
    // time.
    if (g_scripted) {
      g_scripted(out);
      return {};
    }
  }
  size_t off = 0;
  // getrandom may return fewer bytes than asked, so the loop resumes at off until the span is
  // full. An empty span makes no call.
  while (off < out.size()) {
    const ssize_t n = ::getrandom(out.data() + off, out.size() - off, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("system random source: ") + errno_text(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

ScriptedRandomForTesting::ScriptedRandomForTesting(std::function<void(std::span<uint8_t>)> source) {
  std::lock_guard lock(g_mutex);
  g_scripted = std::move(source);
}

ScriptedRandomForTesting::~ScriptedRandomForTesting() {
  std::lock_guard lock(g_mutex);
  g_scripted = nullptr;
}

}  // namespace yelt
