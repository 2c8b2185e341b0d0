/*
 * Tests agent id generation, pairing tickets, the agent endpoint location and launching the agent
 * app. Scripted random bytes and a fixed clock make ids, codes and expiry times exact. Pairing
 * tests run against a private runtime folder and inspect the request files, their permissions and
 * purging, plus the challenges registered in state. Launch tests put fake desktop scripts first on
 * PATH and point an environment variable at a fake agent program.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "agent_api/methods/access/agent_endpoint.h"
#include "agent_api/methods/access/pairing.h"
#include "agent_test_client.h"
#include "common/clock.h"
#include "platform/system_random.h"
#include "support/temp_dir.h"

namespace yelt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::ScopedEnv;

using testing::mode_of;

class PairingTest : public ::testing::Test {
 protected:
  // Opens agent state on a nonexistent engine folder with a null job host, which pairing never
  // uses.
  void SetUp() override {
    auto opened = open_agent_state("/nonexistent", ".", (runtime_.temp() / "jobs.sqlite3").string(),
                                   std::make_shared<testing::NullJobHost>());
    ASSERT_TRUE(opened.ok());
    state_ = *opened;
  }

  // Reads the number of registered pairing challenges while holding the pairing lock.
  size_t registered() {
    auto p = state_->pairing_sessions.lock();
    return (*p)->pairings.size();
  }

  testing::PrivateRuntime runtime_;
  std::shared_ptr<AgentState> state_;
};

// With every random byte zero, the two ids still differ: the hex part is the counter, which is at
// least 1 and grows by one per call. Ids have the form prefix, seconds, 16 hex digits.
TEST(MakeAgentId, CounterShowsThroughZeroRandom) {
  ScriptedRandomForTesting zeros([](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0); });
  FixedClockForTesting clock(1700000000);
  const std::string a = make_agent_id("plan");
  const std::string b = make_agent_id("sub");
  const std::regex form("(plan|sub)-1700000000-([0-9a-f]{16})");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(a, ma, form)) << a;
  ASSERT_TRUE(std::regex_match(b, mb, form)) << b;
  EXPECT_EQ(std::stoull(mb[2], nullptr, 16), std::stoull(ma[2], nullptr, 16) + 1);
  EXPECT_GE(std::stoull(ma[2], nullptr, 16), 1u);
}

// All-0xFF random with the counter mixed in no longer reads as all ones. Yet the top 32 bits stay
// set, since the counter only reaches low bits.
TEST(MakeAgentId, RandomIsReadBigEndianAndMixedWithTheCounter) {
  ScriptedRandomForTesting ff([](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0xFF); });
  const std::string id = make_agent_id("req");
  const uint64_t hex = std::stoull(id.substr(id.rfind('-') + 1), nullptr, 16);
  EXPECT_NE(hex, ~uint64_t{0});                 // some counter value was mixed in
  EXPECT_EQ(hex >> 32, uint64_t{0xFFFFFFFF});  // the counter is small
}

// The code is the first four bytes as a big-endian number modulo 1,000,000, zero-padded to six
// digits. For example, 0x0001869F is 99999, giving "099999", and 0xFFFFFFFF is 4294967295, giving
// "967295".
TEST_F(PairingTest, CodeIsTheFirstFourBytesModuloAMillion) {
  struct Case {
    std::array<uint8_t, 4> first;
    const char* code;
  };
  const std::vector<Case> cases = {
      {{0x00, 0x01, 0x86, 0x9F}, "099999"},
      {{0x00, 0x00, 0x00, 0x07}, "000007"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "967295"},
  };
  for (const auto& c : cases) {
    ScriptedRandomForTesting scripted([&](std::span<uint8_t> out) {
      // Each draw is filled by index, so bytes 4 to 15 are always A4 to AF.
      for (size_t i = 0; i < out.size(); ++i) out[i] = i < 4 ? c.first[i] : static_cast<uint8_t>(0xA0 + i);
    });
    auto ticket = start_pairing(*state_, 100);
    ASSERT_TRUE(ticket.ok()) << ticket.error();
    EXPECT_EQ(ticket->code, c.code);
    // The challenge id is the hex of the same 16 bytes; skipping its first 8 hex digits skips the
    // four code bytes.
    EXPECT_EQ(ticket->challenge_id.substr(8), "a4a5a6a7a8a9aaabacadaeaf");
  }
}

TEST_F(PairingTest, RequestFileIsPublishedPrivatelyAndWhole) {
  auto ticket = start_pairing(*state_, 1000);
  ASSERT_TRUE(ticket.ok()) << ticket.error();
  // Expiry is start time plus 60 seconds: 1000 gives 1060.
  EXPECT_EQ(ticket->expires_at, 1060);
  EXPECT_EQ(ticket->deep_link, "telvaro://converter/connect?request=" + ticket->request_id);
  EXPECT_TRUE(std::regex_match(ticket->request_id, std::regex("req-[0-9]+-[0-9a-f]{16}")));
  EXPECT_TRUE(std::regex_match(ticket->challenge_id, std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(ticket->code, std::regex("[0-9]{6}")));

  const fs::path dir = pairing_request_dir();
  EXPECT_EQ(dir, runtime_.temp().path() / "diruvazavodur" / "pairing");
  const fs::path file = dir / (ticket->request_id + ".json");
  // The request file is compact JSON with keys in sorted order and includes the socket path.
  EXPECT_EQ(testing::read_file(file),
            "{\"challenge_id\":\"" + ticket->challenge_id + "\",\"code\":\"" + ticket->code +
                "\",\"expires_at\":1060,\"protocol_version\":\"1.0\",\"request_id\":\"" + ticket->request_id +
                "\",\"server_product_id\":\"com.yelt.converter\",\"socket_path\":\"" + agent_socket_path() + "\"}");
  EXPECT_EQ(mode_of(runtime_.temp() / "diruvazavodur"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // Only the finished .json file remains in the folder, with no other file beside it.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++entries;
    EXPECT_EQ(e.path().extension(), ".json");
  }
  EXPECT_EQ(entries, 1u);

  // The ticket text uses its own fixed key order and carries the deep link instead of the socket
  // path.
  EXPECT_EQ(serialize_pairing_ticket(*ticket),
            "{\"request_id\":\"" + ticket->request_id + "\",\"challenge_id\":\"" + ticket->challenge_id +
                "\",\"code\":\"" + ticket->code + "\",\"expires_at\":1060,\"deep_link\":\"" + ticket->deep_link + "\"}");
}

// Starting a pairing removes only .json files whose expires_at is an integer no later than now.
// Fractions, text, missing or huge values, broken JSON and other extensions (matched
// case-sensitively) are kept.
TEST_F(PairingTest, StartRemovesOnlyExpiredRequestFiles) {
  // Runs at time 0 only to create the folder, whose files are then cleared.
  ASSERT_TRUE(start_pairing(*state_, 0).ok());  // creates the folder
  const fs::path dir = pairing_request_dir();
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  const std::vector<std::pair<std::string, std::string>> files = {
      {"at-now.json", R"({"expires_at":500})"},         {"before.json", R"({"expires_at":-3})"},
      {"after.json", R"({"expires_at":501})"},          {"fraction.json", R"({"expires_at":499.5})"},
      {"text.json", R"({"expires_at":"1"})"},           {"missing.json", R"({"code":"1"})"},
      {"broken.json", "{"},                             {"other.txt", R"({"expires_at":1})"},
      {"upper.JSON", R"({"expires_at":1})"},            {"huge.json", R"({"expires_at":18446744073709551615})"},
  };
  for (const auto& [name, content] : files) testing::write_file(dir / name, content);
  auto ticket = start_pairing(*state_, 500);
  ASSERT_TRUE(ticket.ok());
  for (const auto& [name, content] : files) {
    const bool expect_gone = name == "at-now.json" || name == "before.json";
    EXPECT_EQ(fs::exists(dir / name), !expect_gone) << name;
  }
  EXPECT_TRUE(fs::exists(dir / (ticket->request_id + ".json")));
}

// Each case sets up a folder layout that is either open to others or a symlink, and start_pairing
// must refuse to write into it.
TEST_F(PairingTest, RefusesAFolderThatIsNotPrivate) {
  const fs::path agent_dir = runtime_.temp() / "diruvazavodur";
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"agent folder open to others",
       [&] {
         fs::create_directories(agent_dir);
         ::chmod(agent_dir.c_str(), 0755);
       }},
      {"agent folder is a link",
       [&] {
         fs::create_directories(runtime_.temp() / "elsewhere");
         ::chmod((runtime_.temp() / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(runtime_.temp() / "elsewhere", agent_dir);
       }},
      {"pairing folder is a link",
       [&] {
         fs::create_directories(agent_dir);
         ::chmod(agent_dir.c_str(), 0700);
         fs::create_directories(runtime_.temp() / "elsewhere");
         ::chmod((runtime_.temp() / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(runtime_.temp() / "elsewhere", agent_dir / "pairing");
       }},
      {"pairing folder open to others",
       [&] {
         fs::create_directories(agent_dir / "pairing");
         ::chmod(agent_dir.c_str(), 0700);
         ::chmod((agent_dir / "pairing").c_str(), 0770);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(agent_dir);
    fs::remove_all(runtime_.temp() / "elsewhere");
    c.prepare();
    // The challenge is registered before the folder check fails, so each failed start still adds
    // one.
    const size_t before = registered();
    auto ticket = start_pairing(*state_, 10);
    ASSERT_FALSE(ticket.ok()) << c.name;
    EXPECT_EQ(ticket.error().rfind("create pairing request directory: ", 0), 0u) << ticket.error();
    // The challenge stays registered until a later start finds it expired.
    EXPECT_EQ(registered(), before + 1) << c.name;
    // Nothing was written through a link into its target.
    if (fs::exists(runtime_.temp() / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(runtime_.temp() / "elsewhere")) << c.name;
    }
  }
  fs::remove_all(agent_dir);
  // The four challenges started at 10 expire at 70, and the bound is inclusive, so all are purged
  // and only the new one remains.
  ASSERT_TRUE(start_pairing(*state_, 70).ok());  // purges the four expired at 70
  EXPECT_EQ(registered(), 1u);
}

TEST(AgentEndpoint, FallsBackToAPerUserTemporaryFolder) {
  testing::TempDir tmp;
  // Without XDG_RUNTIME_DIR, the private folder goes under TMPDIR with the effective user id as
  // suffix, and the socket lives inside it.
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const fs::path expected = tmp.path() / ("diruvazavodur-" + std::to_string(::geteuid()));
  EXPECT_EQ(fs::path(agent_private_dir()), expected);
  EXPECT_EQ(fs::path(agent_socket_path()), expected / "diruvazavodur-agent-v1");
  EXPECT_EQ(describe_agent_connection(),
            (json{{"max_frame_bytes", 1048576},
                  {"protocol_version", "1.0"},
                  {"server_product_id", "com.yelt.converter"},
                  {"socket_path", (expected / "diruvazavodur-agent-v1").string()},
                  {"transport", "named_pipe_pending"}}));
  // Opening the runtime folder creates it with mode 0700.
  auto dir = PrivateDir::open_runtime_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(mode_of(expected), 0700u);
}

// PATH points only at a temp bin folder, so the launcher finds no desktop tools but the fake
// scripts written there.
class LaunchTest : public ::testing::Test {
 protected:
  // A desktop opener that records its argument and exits with `code`.
  void fake_opener(int code) {
    const fs::path script = bin_.path() / "xdg-open";
    testing::write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + (bin_ / "opened").string() + "'\nexit " +
                                    std::to_string(code) + "\n");
    ::chmod(script.c_str(), 0755);
  }
  // The desktop's answer to which program opens telvaro: links, empty when none does.
  void fake_handler(const std::string& desktop_file) {
    // Prints the handler only for the exact scheme query; any other arguments exit with status 2.
    const fs::path script = bin_.path() / "xdg-mime";
    testing::write_file(script, "#!/bin/sh\n[ \"$*\" = 'query default x-scheme-handler/telvaro' ] || exit 2\nprintf '" +
                                    desktop_file + "\\n'\n");
    ::chmod(script.c_str(), 0755);
  }

  testing::TempDir bin_;
  ScopedEnv path_{"PATH", bin_.path().string()};
  const std::string link_ = "telvaro://converter/connect?request=req-1-00000000000000ab";
};

// With a handler registered and a working opener, the opener receives the link itself.
TEST_F(LaunchTest, DesktopOpenerFirst) {
  fake_opener(0);
  fake_handler("telvaro.desktop");
  ScopedEnv agent("TELVARO_EXECUTABLE", std::nullopt);
  ASSERT_TRUE(launch_agent_app(link_).ok());
  EXPECT_EQ(testing::read_file(bin_ / "opened"), link_);
}

// An opener that ends well although no program takes telvaro: links (it
// shows the link in the web browser) launched nothing.
TEST_F(LaunchTest, NoHandlerMeansTheOpenerIsNotAsked) {
  // The handler query prints an empty line, so the launcher reports not found with the link and
  // never runs the opener.
  fake_opener(0);
  fake_handler("");
  ScopedEnv agent("TELVARO_EXECUTABLE", std::nullopt);
  auto launched = launch_agent_app(link_);
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), "未找到奎洛智能体。请先安装奎洛，或手动打开 " + link_);
  EXPECT_FALSE(fs::exists(bin_ / "opened"));
}

// The opener fails and no handler script exists, so the program named by the variable runs with
// the link as its only argument.
TEST_F(LaunchTest, FallsBackToTheAgentProgram) {
  fake_opener(4);
  const fs::path agent = bin_.path() / "agent";
  testing::write_file(agent, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + (bin_ / "agent-ran").string() + "'\n");
  ::chmod(agent.c_str(), 0755);
  ScopedEnv program("TELVARO_EXECUTABLE", agent.string());
  ASSERT_TRUE(launch_agent_app(link_).ok());
  // The launch returns before the program has run, so this polls for its output for up to about
  // ten seconds.
  for (int i = 0; i < 1000 && testing::read_file(bin_ / "agent-ran").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing::read_file(bin_ / "agent-ran"), "1|" + link_);
}

// With the opener failing, an unset, empty, folder or missing program gives exactly the not-found
// text. A file that exists but cannot run gives the launch-failure prefix followed by a detail.
TEST_F(LaunchTest, FailureTexts) {
  fake_opener(1);
  const fs::path not_executable = bin_.path() / "plain";
  testing::write_file(not_executable, "data");
  ::chmod(not_executable.c_str(), 0644);
  const std::string not_found = "未找到奎洛智能体。请先安装奎洛，或手动打开 " + link_;
  struct Case {
    std::optional<std::string> program;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {std::nullopt, not_found},
      {"", not_found},
      {bin_.path().string(), not_found},  // a folder
      {(bin_ / "missing").string(), not_found},
      {not_executable.string(), "启动奎洛智能体失败: "},
  };
  for (const auto& c : cases) {
    ScopedEnv program("TELVARO_EXECUTABLE", c.program);
    auto launched = launch_agent_app(link_);
    ASSERT_FALSE(launched.ok()) << c.program.value_or("(unset)");
    EXPECT_EQ(launched.error().rfind(c.prefix, 0), 0u) << launched.error();
    if (c.prefix == not_found) {
      EXPECT_EQ(launched.error(), not_found);
    }
  }
}

}  // namespace
}  // namespace yelt
