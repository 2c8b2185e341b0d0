// The account commands that reach the login service and the real keyring.
#include <gtest/gtest.h>

#include <regex>

#include "auth/auth_test_support.h"
#include "auth/fake_login_service.h"
#include "auth/persisted_session.h"
#include "common/clock.h"
#include "shell/command_fixture.h"

namespace yelt {
namespace {

using testing::FakeOpener;

// Account-command tests against a fake login service; each test starts and ends without a
// persisted session.
class AccountCommands : public testing::CommandTest {
 protected:
  void SetUp() override {
    // Set before CommandTest::SetUp, which builds the AuthState from broker_url, so account calls
    // reach the fake service.
    broker_url = service.base_url() + "/";
    CommandTest::SetUp();
    // Clears any session left in the keyring, so no test begins signed in.
    ASSERT_TRUE(delete_persisted_session().ok());
  }
  void TearDown() override {
    // Every test also fails when the fake service recorded a request that broke its expectations.
    EXPECT_TRUE(service.violations().empty()) << ::testing::PrintToString(service.violations());
    (void)delete_persisted_session();
    CommandTest::TearDown();
  }
  testing::FakeLoginService service;
};

// The status answer when nobody is signed in: authenticated false and every identity field null.
const char* kSignedOut =
    R"({"authenticated":false,"subject_id":null,"username":null,"display_name":null,"email":null,"expires_at":null})";

TEST_F(AccountCommands, LogoutRevokesForgetsAndAnswersTheSignedOutStatus) {
  sign_in(3600, "rt-logout");
  ASSERT_TRUE(save_persisted_session({"user-42", unix_now() + 3600, "rt-logout", "li", std::nullopt, std::nullopt}).ok());
  // The unexpected argument must not stop the logout.
  const CommandAnswer a = call("auth_logout", {{"ignored", true}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.json_text, kSignedOut);
  // Exactly one revoke request, carrying the signed-in refresh token.
  const auto revoked = service.requests("/desktop/session/revoke");
  ASSERT_EQ(revoked.size(), 1u);
  // Compared without printing: a token never goes to a test log.
  EXPECT_TRUE(revoked[0].body == R"({"refresh_token":"rt-logout"})") << "the revoke body is not the expected one";
  EXPECT_FALSE(load_persisted_session().has_value());
  // Both the keyring and the in-memory state are cleared.
  EXPECT_EQ(call("auth_status").json_text, kSignedOut);
}

TEST_F(AccountCommands, StatusRefreshesASessionThatIsAboutToEnd) {
  service.set_session({{"subject_id", "user-42"},
                       {"username", "li"},
                       {"display_name", "李雷"},
                       {"email", "li@example.com"},
                       {"expires_in", 7200}});
  // Taken before signing in, so the renewed expiry must lie between before + 7200 and now + 7200.
  const int64_t before = unix_now();
  // A 20-second session counts as about to end, so the status call renews it with the token the
  // service accepts.
  sign_in(20, "rt-old");
  service.accept_refresh_token("rt-old");
  const CommandAnswer a = call("auth_status");
  ASSERT_TRUE(a.ok) << a.error;
  const int64_t renewed = read_field(auth->expires_at).value_or(0);
  EXPECT_GE(renewed, before + 7200);
  EXPECT_LE(renewed, unix_now() + 7200);
  EXPECT_EQ(a.json_text, R"({"authenticated":true,"subject_id":"user-42","username":"li","display_name":"李雷",)"
                         R"("email":"li@example.com","expires_at":)" +
                             std::to_string(renewed) + "}");
  EXPECT_EQ(service.count("/desktop/session/refresh"), 1u);
  const auto stored = load_persisted_session();
  ASSERT_TRUE(stored.has_value());
  // The renewed expiry is also written to the persisted session.
  EXPECT_EQ(stored->expires_at, renewed);
}

// A renewal the service refuses is in the status at once, while the session
// still runs to its end: the window says so instead of leaving it to the
// next save.
TEST_F(AccountCommands, StatusCarriesARefusedRenewalWhileTheSessionRuns) {
  sign_in(20, "rt-refused");
  service.accept_refresh_token("rt-refused");
  // The refresh endpoint answers 401, so the renewal fails while the 20-second session is still
  // valid.
  service.set_refresh_reply(testing::FakeReply{401, std::string("{}")});
  const auto status = parse_json(call("auth_status").json_text);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value("authenticated", false), true);
  EXPECT_EQ(status->value("login_failure", std::string()), "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (401 Unauthorized)");
}

TEST_F(AccountCommands, LoginStartOpensTheBrowserOnTheLoginAddress) {
  // Records the addresses the login would open in a browser, in place of a real browser.
  FakeOpener browser(0);
  const CommandAnswer a = call("auth_login_start");
  ASSERT_TRUE(a.ok) << a.error;
  auto v = parse_json(a.json_text);
  ASSERT_TRUE(v) << a.json_text;
  EXPECT_EQ((*v)["started"], true);
  EXPECT_EQ((*v)["mode"], "authorization_code_pkce_loopback");
  const std::string redirect = (*v)["redirect_uri"];
  std::smatch m;
  // The callback listens on the loopback address; the captured port is used below to talk to it
  // directly.
  ASSERT_TRUE(std::regex_match(redirect, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/callback)"))) << redirect;
  const auto opened = browser.opened();
  ASSERT_EQ(opened.size(), 1u);
  // The browser was asked once, and for exactly the login URL the command answered.
  EXPECT_EQ(testing::forwarded_address(testing::read_file(opened[0])), (*v)["url"].get<std::string>());
  // A request without a handoff, or without this login's state, leaves the
  // callback listening; the service's refusal ends it, and the status tells
  // the waiting window why.
  const int port = std::stoi(m[1]);
  EXPECT_TRUE(testing::exchange_raw(port, "GET /favicon.ico HTTP/1.1\r\n\r\n").has_value());
  EXPECT_TRUE(testing::exchange_raw(port, "GET /callback?handoff=h&state=wrong HTTP/1.1\r\n\r\n").has_value());
  // After the two stray requests nobody is signed in and no failure is reported yet.
  EXPECT_EQ(call("auth_status").json_text, kSignedOut);
  const std::string url = (*v)["url"];
  std::smatch state;
  // The state value is taken from the login URL, so the next callback matches this login.
  ASSERT_TRUE(std::regex_search(url, state, std::regex("[?&]state=([^&]+)"))) << url;
  EXPECT_TRUE(
      testing::exchange_raw(port, "GET /callback?error=access_denied&state=" + state[1].str() + " HTTP/1.1\r\n\r\n")
          .has_value());
  // The listener closes once the service's refusal arrives.
  EXPECT_TRUE(testing::eventually([&] { return testing::port_refuses(port); }));
  EXPECT_EQ(call("auth_status").json_text,
            R"({"authenticated":false,"subject_id":null,"username":null,"display_name":null,"email":null,)"
            R"("expires_at":null,"login_failure":"AUTH_CALLBACK_INVALID: 登录服务未完成登录: access_denied"})");
  // A new login starts afresh, and a signed-in person sees the status alone.
  ASSERT_TRUE(call("auth_login_start").ok);
  // Starting again clears the earlier login failure.
  EXPECT_FALSE(read_field(auth->login_failure).has_value());
  sign_in(3600, "rt-signed-in");
  // A signed-in status carries no login_failure key at all.
  EXPECT_EQ(parse_json(call("auth_status").json_text)->count("login_failure"), 0u);
}

}  // namespace
}  // namespace yelt
