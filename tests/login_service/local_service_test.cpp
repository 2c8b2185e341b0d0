// The login service installed beside the program: started when the account
// first needs it, the same one after that, gone with its owner; and a sign-in
// without any login service says so at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "auth/auth_errors.h"
#include "auth/auth_state.h"
#include "auth/auth_test_support.h"
#include "auth/browser_login.h"
#include "auth/local_login_service.h"
#include "common/json_io.h"
#include "login_service/service_browser.h"

namespace yelt {
namespace {

using testing::TempDir;

int port_of(const std::string& url) {
  std::smatch m;
  EXPECT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+))"))) << url;
  return m.empty() ? 0 : std::stoi(m[1]);
}

class LocalService : public ::testing::Test {
 protected:
  TempDir dir_;
  testing::ScopedEnv state_home_{"XDG_STATE_HOME", (dir_ / "state").string()};
};

TEST_F(LocalService, StartsOnFirstUseAnswersTheSameServiceAfterAndEndsWithItsOwner) {
  int port = 0;
  {
    auto state = std::make_shared<AuthState>("", std::make_shared<LocalLoginService>(YELT_LOGIN_SERVICE_BIN));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "state")) << "started before it was needed";
    const auto url = login_service_base(*state);
    ASSERT_TRUE(url.ok()) << url.error();
    port = port_of(*url);
    const auto answer = testing::service_post(port, "/desktop/session/refresh",
                                              to_json_text(json{{"refresh_token", "refresh-unknown"}}));
    EXPECT_EQ(answer.status, 401) << "no login service answers at " << *url;
    const auto again = login_service_base(*state);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *url);
  }
  EXPECT_TRUE(testing::port_refuses(port)) << "the login service outlived its owner";
}

// A service that has ended since (a crash, an out-of-memory kill) is started
// again on the next use: its old address would leave the person unable to
// sign in or refresh until the program restarts. The stand-in announces a
// new address at each start, and ends.
TEST_F(LocalService, AServiceThatHasEndedIsStartedAgainOnTheNextUse) {
  const auto program = dir_ / "yelt-login-service";
  const auto starts = dir_ / "starts";
  testing::write_file(program, "#!/bin/sh\n"
                               "echo started >> '" + starts.string() + "'\n"
                               "n=$(wc -l < '" + starts.string() + "')\n"
                               "echo \"yelt-login-service listening on http://127.0.0.1:$((40000 + n))\"\n");
  ::chmod(program.c_str(), 0755);
  auto state = std::make_shared<AuthState>("", std::make_shared<LocalLoginService>(program.string()));
  const auto first = login_service_base(*state);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, "http://127.0.0.1:40001");
  // While it has not yet been seen to end, the same address may come back.
  std::string next;
  EXPECT_TRUE(testing::eventually([&] {
    const auto url = login_service_base(*state);
    next = url ? *url : url.error();
    return next != *first;
  })) << "the ended service's address is still given out";
  EXPECT_EQ(next, "http://127.0.0.1:40002");
}

TEST_F(LocalService, AProgramThatAnnouncesNoAddressIsNoService) {
  const struct {
    const char* what;
    std::string script;
  } cases[] = {
      {"ends at once", "#!/bin/sh\necho 'cannot open the session database' >&2\nexit 1\n"},
      {"says something else", "#!/bin/sh\necho 'listening somewhere'\nexec sleep 600\n"},
      {"stays silent", "#!/bin/sh\nexec sleep 600\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto program = dir_ / "yelt-login-service";
    testing::write_file(program, c.script);
    ::chmod(program.c_str(), 0755);
    LocalLoginService service(program.string(), std::chrono::milliseconds(2000));
    const auto url = service.base_url();
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().rfind(kLocalServiceFailedPrefix, 0), 0u) << url.error();
  }
}

TEST(NoLoginService, ASignInSaysAtOnceThatNoneIsSetUp) {
  testing::FakeOpener opener;
  auto state = std::make_shared<AuthState>("");
  const auto base = login_service_base(*state);
  ASSERT_FALSE(base.ok());
  EXPECT_EQ(base.error(), kSignInNotSetUp);
  const auto started = start_browser_login(state);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), kSignInNotSetUp);
  EXPECT_TRUE(opener.opened().empty()) << "a browser was opened with nowhere to sign in";
  EXPECT_FALSE((**state->pending_login.lock()).has_value());
}

}  // namespace
}  // namespace yelt
