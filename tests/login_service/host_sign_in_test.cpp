// The host's own sign-in code against the real login service: the browser
// login with its loopback callback, the refresh, the sign-in check of
// exports and the logout. The test plays the person at the browser.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "auth/auth_state.h"
#include "auth/auth_test_support.h"
#include "auth/browser_login.h"
#include "auth/logout.h"
#include "auth/persisted_session.h"
#include "auth/session_refresh.h"
#include "auth/sign_in_check.h"
#include "common/clock.h"
#include "common/json_io.h"
#include "login_service/service_browser.h"
#include "login_service/service_process.h"
#include "platform/child_process.h"

namespace yelt {
namespace {

using testing::ScopedEnv;

class HostSignIn : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(delete_persisted_session().ok()); }
  void TearDown() override { (void)delete_persisted_session(); }

  // From the desktop's click to the browser's page after the redirect back;
  // `decline` presses the page's other button.
  std::string sign_in_through_the_browser(bool decline = false) {
    auto started = start_browser_login(state_);
    if (!started) {
      ADD_FAILURE() << started.error();
      return {};
    }
    const auto opened = opener_.opened();
    if (opened.empty()) {
      ADD_FAILURE() << "no browser was opened";
      return {};
    }
    // The browser follows the forwarding page to the service.
    const std::string address = testing::forwarded_address(testing::read_file(opened.back()));
    const std::string base = service_.base_url();
    EXPECT_EQ(address.rfind(base + "/desktop/login/start?", 0), 0u);
    const testing::ServiceAnswer page = testing::service_get(service_.port(), address.substr(base.size()));
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find(::getpwuid(::geteuid())->pw_name), std::string::npos) << "the page does not say who";

    if (decline) {
      EXPECT_NE(page.body.find("name=\"decline\" value=\"1\""), std::string::npos) << "no decline button";
    }
    const std::string key = testing::confirmation_key(page.body);
    const testing::ServiceAnswer confirmed =
        decline ? testing::decline(service_.port(), key) : testing::confirm(service_.port(), key);
    EXPECT_EQ(confirmed.status, 303) << confirmed.body;
    std::smatch m;
    if (!std::regex_match(confirmed.location, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)(/callback\?.*))"))) {
      ADD_FAILURE() << "the service did not send the browser back to the desktop";
      return {};
    }
    EXPECT_EQ(started->value("redirect_uri", ""), "http://127.0.0.1:" + m[1].str() + "/callback");
    // The test's HTTP client hands the Location decoded: its spaces go back
    // to what the service wrote, as a browser sends it.
    const std::string target = std::regex_replace(m[2].str(), std::regex(" "), "%20");
    const auto reply =
        testing::exchange_raw(std::stoi(m[1]), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return reply.value_or("");
  }

  // Debian's chromium, driven by tests/login_service/chromium_sign_in.mjs
  // with the settings given; what it printed, or null when it did not finish.
  // `foreign_starts` first has a page of another loopback site fetch the
  // start address that many times.
  json run_chromium(const std::string& stop_at, std::optional<std::string> page, std::optional<std::string> button,
                    std::optional<std::string> foreign_key = std::nullopt,
                    std::optional<std::string> foreign_policy = std::nullopt, int foreign_starts = 0,
                    bool foreign_as_localhost = false) {
    ScopedEnv modules("YELT_NODE_MODULES", YELT_NODE_MODULES_DIR);
    ScopedEnv localhost("FOREIGN_LOCALHOST_PORT",
                        foreign_as_localhost ? std::optional(std::to_string(service_.port())) : std::nullopt);
    ScopedEnv starts("FOREIGN_STARTS",
                     foreign_starts ? std::optional(std::to_string(foreign_starts)) : std::nullopt);
    ScopedEnv start_url("FOREIGN_START_URL",
                        foreign_starts ? std::optional(service_.base_url() +
                                                       testing::sign_in_start(random_url_token("state"),
                                                                              "http://127.0.0.1:5999/callback",
                                                                              pkce_challenge(random_url_token("v"))))
                                       : std::nullopt);
    ScopedEnv at("SIGN_IN_STOP_AT", stop_at);
    ScopedEnv opened("SIGN_IN_PAGE", std::move(page));
    ScopedEnv pressed("SIGN_IN_BUTTON", std::move(button));
    ScopedEnv action("FOREIGN_FORM_ACTION", foreign_key ? std::optional(service_.base_url() + "/desktop/login/confirm")
                                                        : std::nullopt);
    ScopedEnv key("FOREIGN_FORM_KEY", std::move(foreign_key));
    ScopedEnv policy("FOREIGN_REFERRER_POLICY", std::move(foreign_policy));
    SpawnOptions options;
    options.program = YELT_NODE_BIN;
    options.args = {YELT_TEST_SOURCE_DIR "/chromium_sign_in.mjs"};
    auto run = run_and_capture(options, std::chrono::seconds(110));
    if (!run) {
      ADD_FAILURE() << run.error();
      return nullptr;
    }
    auto printed = parse_json(run->stdout_text);
    if (!run->status.success() || !printed) {
      ADD_FAILURE() << "the browser did not reach the desktop: " << run->stdout_text << run->stderr_text
                    << service_.log();
      return nullptr;
    }
    return *printed;
  }

  std::string token() { return (**state_->refresh_token.lock()).value_or(""); }
  // The session is about to end, so the next check refreshes it.
  void session_nearly_over() { **state_->expires_at.lock() = unix_now() + 30; }

  int refresh_status(const std::string& token) {
    return testing::service_post(service_.port(), "/desktop/session/refresh",
                                 to_json_text(json{{"refresh_token", token}}))
        .status;
  }

  testing::LoginServiceProcess service_;
  testing::FakeOpener opener_;
  ScopedEnv broker_{"YELT_AUTH_BROKER_URL", service_.base_url()};
  std::shared_ptr<AuthState> state_ = create_auth_state();
};

TEST_F(HostSignIn, SignsInRefreshesWithRotationAndLogsOut) {
  ASSERT_TRUE(service_.started());
  const std::string page = sign_in_through_the_browser();
  EXPECT_NE(page.find(kCallbackSuccessPage), std::string::npos) << page;
  const std::string subject = std::string("local:") + ::getpwuid(::geteuid())->pw_name;
  const AuthStatus status = auth_status_snapshot(*state_);
  EXPECT_TRUE(status.authenticated);
  EXPECT_EQ(status.subject_id, subject);
  EXPECT_EQ(status.username, ::getpwuid(::geteuid())->pw_name);
  EXPECT_GE(status.expires_at.value_or(0), unix_now() + 3500);
  const std::string first = token();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(load_persisted_session().has_value());

  session_nearly_over();
  auto checked = require_login(*state_);
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(*checked, subject);
  const std::string second = token();
  EXPECT_NE(second, first);
  EXPECT_EQ(refresh_status(first), 401) << "the replaced token still works";

  auto out = logout_session(*state_);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_FALSE(out->authenticated);
  EXPECT_EQ(refresh_status(second), 401) << "the session outlived the logout";
  EXPECT_EQ(testing::stored_sessions(service_.database_path()), "");

  const std::string log = service_.log();
  for (const auto& secret : {first, second}) EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds a token";
}

TEST_F(HostSignIn, ARevokedSessionAsksTheDesktopUserToSignInAgain) {
  ASSERT_TRUE(service_.started());
  EXPECT_NE(sign_in_through_the_browser().find(kCallbackSuccessPage), std::string::npos);
  ASSERT_EQ(testing::service_post(service_.port(), "/desktop/session/revoke",
                                  to_json_text(json{{"refresh_token", token()}}))
                .status,
            200);
  session_nearly_over();
  auto checked = require_login(*state_);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (401 Unauthorized)");
}

// The person declines in the browser: the window hears it at once instead of
// waiting out the login's five minutes, and both say it as declined.
TEST_F(HostSignIn, ADeclinedSignInIsSaidInTheWindowAtOnce) {
  ASSERT_TRUE(service_.started());
  const std::string page = sign_in_through_the_browser(/*decline=*/true);
  EXPECT_NE(page.find(kCallbackDeclinedPage), std::string::npos) << page;
  EXPECT_EQ((**state_->login_failure.lock()).value_or(""), "AUTH_LOGIN_DECLINED: 已在浏览器中取消登录");
  EXPECT_FALSE((**state_->pending_login.lock()).has_value());
  EXPECT_FALSE(auth_status_snapshot(*state_).authenticated);
  EXPECT_EQ(testing::stored_sessions(service_.database_path()), "");
}

// The person at a real browser: it loads the page the desktop opened,
// follows it to the service's page and the person presses "确认登录", or in
// a second sign-in "取消登录"; the browser then shows the desktop's page and
// the window knows the outcome.
TEST_F(HostSignIn, APersonSignsInAndDeclinesInARealBrowser) {
  ASSERT_TRUE(service_.started());
  const struct {
    const char* button;
    const char* page;
    bool signed_in;
    std::string failure;
  } runs[] = {
      {"确认登录", kCallbackSuccessPage, true, ""},
      {"取消登录", kCallbackDeclinedPage, false, "AUTH_LOGIN_DECLINED: 已在浏览器中取消登录"},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.button);
    ASSERT_TRUE(delete_persisted_session().ok());
    state_ = create_auth_state();
    auto started = start_browser_login(state_);
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_FALSE(opener_.opened().empty()) << "no browser was opened";
    const std::string callback = started->value("redirect_uri", "");
    const json shown = run_chromium(callback, opener_.opened().back(), r.button);
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown.value("address", ""), callback);
    EXPECT_NE(shown.value("text", "").find(r.page), std::string::npos) << shown.dump();
    EXPECT_EQ(auth_status_snapshot(*state_).authenticated, r.signed_in);
    EXPECT_EQ((**state_->login_failure.lock()).value_or(""), r.failure);
    EXPECT_EQ(load_persisted_session().has_value(), r.signed_in);
  }
}

// Another site's page posts the confirmation form (here even with the right
// key): one on another loopback port, whether its browser sends the page's
// origin or, under no-referrer, "null", and one served on [::1] at the
// service's own port, which the browser opens as localhost. It confirms
// nothing, and the window says why at once.
TEST_F(HostSignIn, AFormOfAnotherLoopbackSiteConfirmsNothingAndTheWindowSaysWhy) {
  ASSERT_TRUE(service_.started());
  const struct {
    const char* what;
    std::optional<std::string> policy;
    bool as_localhost;
  } sites[] = {{"no-referrer", "no-referrer", false},
               {"the default referrer policy", std::nullopt, false},
               {"localhost on [::1] at the service's port", std::nullopt, true}};
  for (const auto& site : sites) {
    SCOPED_TRACE(site.what);
    state_ = create_auth_state();
    auto started = start_browser_login(state_);
    ASSERT_TRUE(started.ok()) << started.error();
    const std::string address = testing::forwarded_address(testing::read_file(opener_.opened().back()));
    const std::string key = testing::confirmation_key(
        testing::service_get(service_.port(), address.substr(service_.base_url().size())).body);
    ASSERT_FALSE(key.empty());
    const json shown = run_chromium(started->value("redirect_uri", ""), std::nullopt, std::nullopt, key, site.policy,
                                    0, site.as_localhost);
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown.value("error", ""), "access_denied") << shown.dump();
    EXPECT_NE(shown.value("text", "").find(kCallbackFailurePage), std::string::npos) << shown.dump();
    EXPECT_EQ((**state_->login_failure.lock()).value_or(""),
              "AUTH_CALLBACK_INVALID: 登录服务未完成登录: access_denied (the confirmation comes from another site)");
    EXPECT_FALSE(auth_status_snapshot(*state_).authenticated);
    EXPECT_EQ(testing::stored_sessions(service_.database_path()), "");
  }
}

// Any page the person opens can make their browser start sign-ins (no-cors
// fetches of the start address, from the person's own connections): after
// hundreds of them the person's own sign-in is still served and confirms.
TEST_F(HostSignIn, StartsMadeByAnotherSitesPageInThePersonsBrowserLeaveTheirSignInServed) {
  ASSERT_TRUE(service_.started());
  auto started = start_browser_login(state_);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string callback = started->value("redirect_uri", "");
  const json shown = run_chromium(callback, opener_.opened().back(), "确认登录", std::nullopt, std::nullopt, 300);
  ASSERT_TRUE(shown.is_object());
  EXPECT_NE(shown.value("text", "").find(kCallbackSuccessPage), std::string::npos) << shown.dump();
  EXPECT_TRUE(auth_status_snapshot(*state_).authenticated);
}

TEST_F(HostSignIn, AReplayedCallbackDoesNotSignInTwice) {
  ASSERT_TRUE(service_.started());
  // The browser is sent back twice with one handoff: the first sign-in
  // stands, the second login's callback fails at the service.
  auto started = start_browser_login(state_);
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string address = testing::forwarded_address(testing::read_file(opener_.opened().back()));
  const testing::ServiceAnswer page =
      testing::service_get(service_.port(), address.substr(service_.base_url().size()));
  const testing::ServiceAnswer confirmed = testing::confirm(service_.port(), testing::confirmation_key(page.body));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(confirmed.location, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)(/callback\?.*))")));
  const std::string callback = "GET " + m[2].str() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string verifier = (**state_->pending_login.lock())->code_verifier;
  EXPECT_NE(testing::exchange_raw(std::stoi(m[1]), callback).value_or("").find(kCallbackSuccessPage),
            std::string::npos);

  const auto params = callback_query_parameters(callback);
  const testing::ServiceAnswer replay = testing::service_post(
      service_.port(), "/desktop/session/exchange",
      to_json_text(json{{"code_verifier", verifier}, {"handoff", params.at("handoff")}, {"state", params.at("state")}}));
  EXPECT_EQ(replay.status, 400) << replay.body;
  const std::string stored = testing::stored_sessions(service_.database_path());
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), 1) << "one session, not two";
}

}  // namespace
}  // namespace yelt
