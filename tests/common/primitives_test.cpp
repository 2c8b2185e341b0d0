#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "common/clock.h"
#include "common/operational_log.h"
#include "common/poison_lock.h"
#include "common/utf8.h"
#include "platform/app_data_dir.h"
#include "platform/system_random.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace yelt {
namespace {

TEST(Utf8, ValidationAndReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string replaced;
  } cases[] = {
      {"plain", true, "plain"},
      {"中文", true, "中文"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xff", false, "a\xEF\xBF\xBD"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE4\xB8", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut off
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(to_valid_utf8(c.in), c.replaced) << c.in;
  }
}

TEST(Clock, UnixNowFollowsTheFixedClockAndIsZeroBefore1970) {
  {
    FixedClockForTesting clock(int64_t{1700000000});
    EXPECT_EQ(unix_now(), 1700000000);
    clock.advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(unix_now(), 1700000001);  // fractions are dropped
    clock.set(SystemTime(std::chrono::seconds(-5)));
    EXPECT_EQ(unix_now(), 0);
  }
  EXPECT_GT(unix_now(), 1700000000);  // back on the real clock
}

TEST(PoisonLock, AnExceptionWhileHeldPoisonsTheLock) {
  PoisonLock<int> lock(1);
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
  }
  EXPECT_FALSE(lock.poisoned());
  try {
    auto guard = lock.lock();
    **guard = 3;
    throw std::runtime_error("holder fails half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.poisoned());
  EXPECT_FALSE(lock.lock().has_value());
  // The mutex itself was released: another thread is refused, not blocked.
  std::thread other([&] { EXPECT_FALSE(lock.lock().has_value()); });
  other.join();
}

TEST(OperationalLog, LinesAreCapturedWholeWithoutLineBreaks) {
  CapturedLogForTesting capture;
  log_line("DIRUVazavodur first");
  log_line("DIRUVazavodur two\nlines");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"DIRUVazavodur first", "DIRUVazavodur two lines"}));
}

// A text that carries a carriage return (a path may) cannot start what a
// terminal or a log reader shows as a line of its own.
TEST(OperationalLog, CarriageReturnsCannotForgeALineOnStandardError) {
  testing::TempDir dir;
  const auto file = dir / "stderr";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  ASSERT_EQ(::dup2(fd, 2), 2);
  log_line("DIRUVazavodur cannot remove expired artifact: /data/a\rDIRUVazavodur forged");
  log_line("DIRUVazavodur crlf\r\n");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  EXPECT_EQ(testing::read_file(file),
            "DIRUVazavodur cannot remove expired artifact: /data/a DIRUVazavodur forged\nDIRUVazavodur crlf  \n");
}

// A terminal takes a lone 0x9b byte, which is no UTF-8, as a C1 control
// (it starts a command) just as it takes the two-byte UTF-8 form: control
// bytes in any form, and any byte that is no UTF-8, are shown escaped, while
// UTF-8 text passes whole.
TEST(OperationalLog, ControlBytesInAnyFormAreShownEscaped) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\x9b" "31mb", "a\\x9b31mb"},
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},
      {"\x1b[31m\x07\x7f", "\\x1b[31m\\x07\\x7f"},
      {"\xe0\x9b" "1", "\\xe0\\x9b1"},  // a broken sequence does not hide the byte after its lead
      {"\xe2\x80", "\\xe2\\x80"},       // cut short at the end
      {"\xff\x85", "\\xff\\x85"},
      {"中文 é \xc2\xa0 \xe2\x80\x9b \xf0\x9f\x98\x80", "中文 é \xc2\xa0 \xe2\x80\x9b \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    CapturedLogForTesting capture;
    log_line("DIRUVazavodur " + c.in);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"DIRUVazavodur " + c.out}) << c.out;
  }
}

TEST(SystemRandom, FillsTheWholeBufferAndCanBeScripted) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(fill_random(a).ok());
  ASSERT_TRUE(fill_random(b).ok());
  EXPECT_NE(a, b);
  {
    ScriptedRandomForTesting scripted([](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 7); });
    ASSERT_TRUE(fill_random(a).ok());
    EXPECT_EQ(a[0], 7);
    EXPECT_EQ(a[63], 7);
  }
}

TEST(AppDataDir, FollowsXdgDataHomeElseHome) {
  const testing::ScopedEnv home("HOME", "/h/user");
  {
    const testing::ScopedEnv xdg("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(*resolve_app_data_dir(), "/x/data/com.yelt.converter");
  }
  {
    const testing::ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(*resolve_app_data_dir(), "/h/user/.local/share/com.yelt.converter");
  }
  {
    // Normal, as the data folder's check takes it, so later opens go the way that was checked.
    const testing::ScopedEnv xdg("XDG_DATA_HOME", "/x/link/../data/");
    EXPECT_EQ(*resolve_app_data_dir(), "/x/data/com.yelt.converter");
  }
  const testing::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(*resolve_app_data_dir(), "/h/user/.local/share/com.yelt.converter");
  const testing::ScopedEnv dotted_home("HOME", "/h/./other/../user");
  EXPECT_EQ(*resolve_app_data_dir(), "/h/user/.local/share/com.yelt.converter");
}

}  // namespace
}  // namespace yelt
