// The browser sign-in end to end: the test plays the browser between the
// fake login service and the host's loopback callback; the session lands in
// the real keyring.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "auth/auth_state.h"
#include "auth/auth_test_support.h"
#include "auth/browser_login.h"
#include "auth/fake_login_service.h"
#include "auth/logout.h"
#include "auth/persisted_session.h"
#include "auth/sign_in_check.h"
#include "common/clock.h"
#include "platform/private_dir.h"
#include "support/other_user.h"

namespace yelt {
namespace {

using namespace std::string_literals;
using testing::FakeReply;
using testing::ScopedEnv;

constexpr int64_t kNow = 1'800'000'000;

std::string page(const std::string& text) {
  const std::string body = "<html><meta charset=\"utf-8\"><body>" + text + "</body></html>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

const std::string kSuccess = page("登录完成，可以返回耶尔特格式转换工具。");
const std::string kFailure = page("登录回调无效或已过期，请返回工具重新发起登录。");
const std::string kPending = page("登录未完成，请返回工具重新发起登录。");
const std::string kDeclined = page("已取消登录，可以返回耶尔特格式转换工具。");

struct Redirect {
  int port = 0;
  std::string target;  // "/callback?handoff=...&state=..."
  std::string handoff;
  std::string state;
};

class BrowserLogin : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(delete_persisted_session().ok()); }
  void TearDown() override {
    EXPECT_TRUE(service_.violations().empty()) << ::testing::PrintToString(service_.violations());
    (void)delete_persisted_session();
  }

  json start() {
    auto answer = start_browser_login(state_);
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? *answer : json();
  }

  // What a browser does with the login address: the service signs the user
  // in and sends the browser back to the redirect address.
  Redirect sign_in_at_service(const std::string& login_url) {
    Redirect r;
    const std::string base = service_.base_url() + "/";
    EXPECT_EQ(login_url.rfind(base, 0), 0u) << login_url;
    httplib::Client client("127.0.0.1", service_.port());
    client.set_url_encode(false);
    auto res = client.Get(login_url.substr(base.size() - 1));
    if (!res || res->status != 302) {
      ADD_FAILURE() << "login page did not redirect";
      return r;
    }
    const std::string location = res->get_header_value("Location");
    std::smatch m;
    if (!std::regex_match(location, m,
                          std::regex(R"(http://127\.0\.0\.1:([0-9]+)(/callback\?handoff=([^&]+)&state=(.+)))"))) {
      ADD_FAILURE() << "unexpected redirect address";
      return r;
    }
    r.port = std::stoi(m[1]);
    r.target = m[2];
    r.handoff = m[3];
    r.state = m[4];
    return r;
  }

  std::optional<std::string> callback(int port, const std::string& target, const std::string& method = "GET") {
    return testing::exchange_raw(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                           "\r\nAccept: text/html\r\n\r\n");
  }

  std::optional<std::string> token() { return **state_->refresh_token.lock(); }
  bool pending() { return (**state_->pending_login.lock()).has_value(); }

  // The page the opener was given last.
  std::filesystem::path opened_page() {
    const auto opened = opener_.opened();
    if (opened.empty()) {
      ADD_FAILURE() << "nothing was opened";
      return {};
    }
    return opened.back();
  }

  // Where the browser goes from the opened page.
  std::string browser_address() {
    const std::string address = testing::forwarded_address(testing::read_file(opened_page()));
    EXPECT_FALSE(address.empty()) << "the opened page forwards nowhere";
    return address;
  }

  // True once a process runs with the opened page's path on its command line.
  bool browser_running() {
    const std::string page = opened_page().string();
    for (const auto& line : testing::all_command_lines()) {
      if (line.find(page) != std::string::npos) return true;
    }
    return false;
  }

  testing::FakeLoginService service_;
  testing::FakeOpener opener_;
  ScopedEnv broker_{"YELT_AUTH_BROKER_URL", service_.base_url() + "/"};
  std::shared_ptr<AuthState> state_ = create_auth_state();
};

TEST_F(BrowserLogin, SignsInEndToEndAndTheNextStartRestoresTheSession) {
  testing::StderrCapture stderr_capture;
  FixedClockForTesting clock(kNow);
  const json answer = start();
  // The opener gets a page that only we can read, which forwards the browser to the login address.
  ASSERT_EQ(opener_.opened().size(), 1u);
  const std::filesystem::path page = opened_page();
  EXPECT_EQ(page.parent_path(), std::filesystem::path(private_runtime_dir()));
  struct stat st {};
  ASSERT_EQ(::lstat(page.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(browser_address(), answer["url"]);

  const Redirect r = sign_in_at_service(browser_address());
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(r.port) + "/callback", answer["redirect_uri"]);
  const auto reply = callback(r.port, r.target);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, kSuccess);

  const AuthStatus status = auth_status_snapshot(*state_);
  EXPECT_TRUE(status.authenticated);
  EXPECT_EQ(status.subject_id, "user-42");
  EXPECT_EQ(status.username, "li.lei");
  EXPECT_EQ(status.display_name, "李雷");
  EXPECT_EQ(status.email, "li.lei@example.com");
  EXPECT_EQ(status.expires_at, kNow + 3600);
  const auto issued = service_.issued_refresh_tokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_TRUE(token() == issued[0]);
  EXPECT_FALSE(pending());
  EXPECT_TRUE(testing::eventually([&] { return !testing::port_listening(r.port); }));
  EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(page); })) << "the page outlived the sign-in";

  const auto stored = load_persisted_session();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->subject_id, "user-42");
  EXPECT_EQ(stored->expires_at, kNow + 3600);
  EXPECT_TRUE(stored->refresh_token == issued[0]);
  EXPECT_EQ(stored->username, "li.lei");
  EXPECT_EQ(stored->display_name, "李雷");
  EXPECT_EQ(stored->email, "li.lei@example.com");

  // The next start of the host.
  auto next = create_auth_state();
  restore_persisted_session(next);
  const AuthStatus restored = auth_status_snapshot(*next);
  EXPECT_TRUE(restored.authenticated);
  EXPECT_EQ(restored.subject_id, "user-42");
  EXPECT_EQ(restored.display_name, "李雷");
  EXPECT_EQ(restored.expires_at, kNow + 3600);
  EXPECT_TRUE(**next->refresh_token.lock() == issued[0]);

  const std::string err = stderr_capture.finish();
  EXPECT_EQ(err.find(issued[0]), std::string::npos) << "a refresh token reached standard error";
  EXPECT_EQ(err.find(r.handoff), std::string::npos) << "a handoff reached standard error";
}

TEST_F(BrowserLogin, AnyPathAndMethodCountAndTheLastHandoffWins) {
  const Redirect r = sign_in_at_service(start()["url"]);
  // The state's hyphen arrives percent-encoded and is decoded before the comparison.
  const std::string state = std::regex_replace(r.state, std::regex("-"), "%2D");
  const auto reply = callback(r.port, "/elsewhere?state=" + state + "&handoff=not-issued&handoff=" + r.handoff, "POST");
  EXPECT_EQ(reply, kSuccess);
  const auto exchanges = service_.requests("/desktop/session/exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].content_type, "application/json");
}

// A browser opens connections ahead of need (a preconnect that sends
// nothing, or that it closes unused) and asks for other paths (the icon):
// none of them carries the handoff, so the callback answers and listens on
// until the one that does.
TEST_F(BrowserLogin, ConnectionsWithoutTheHandoffLeaveTheCallbackListening) {
  const Redirect r = sign_in_at_service(start()["url"]);
  EXPECT_EQ(callback(r.port, "/callback?state=" + r.state), kPending);
  EXPECT_EQ(callback(r.port, "/favicon.ico"), kPending);
  EXPECT_EQ(testing::exchange_raw(r.port, ""), kPending);  // a preconnect closed unused
  EXPECT_TRUE(pending());
  EXPECT_TRUE(testing::port_listening(r.port));
  EXPECT_EQ(service_.count("/desktop/session/exchange"), 0u);

  EXPECT_EQ(callback(r.port, r.target), kSuccess);
  EXPECT_EQ(auth_status_snapshot(*state_).subject_id, "user-42");
  EXPECT_TRUE(testing::eventually([&] { return !testing::port_listening(r.port); }));
}

TEST_F(BrowserLogin, AnEmptyHandoffOrAMissingStateFailsButKeepsThePendingLogin) {
  for (const std::string query : {"handoff=&state=S", "handoff=h"}) {
    const Redirect r = sign_in_at_service(start()["url"]);
    EXPECT_EQ(callback(r.port, "/callback?" + std::regex_replace(query, std::regex("S"), r.state)), kFailure);
    EXPECT_TRUE(pending());
  }
  EXPECT_EQ(service_.count("/desktop/session/exchange"), 0u);
}

// Any page the person has open can send guesses to loopback ports: a
// request without this login's state is not its answer, leaves the sign-in
// waiting and tells the window nothing, and the right answer still finishes it.
TEST_F(BrowserLogin, ARequestWithoutTheLoginsStateLeavesTheSignInWaiting) {
  const Redirect r = sign_in_at_service(start()["url"]);
  const std::string upper_state = "S" + r.state.substr(1);  // differs in case only
  int row = 0;
  for (const std::string& query :
       {"handoff=" + r.handoff + "&state=state-other", "handoff=guess&state=guess"s, "error=access_denied&state=guess"s,
        "error=access_denied&error_description=declined&state=state-other"s, "error=access_denied"s,
        "handoff=" + r.handoff, "handoff=&state=guess"s, "handoff=" + r.handoff + "&state=",
        "handoff=" + r.handoff + "&state=" + r.state + "-", "handoff=" + r.handoff + "&state=" + upper_state}) {
    SCOPED_TRACE("row " + std::to_string(++row));  // rows carry the handoff, which is never printed
    EXPECT_EQ(callback(r.port, "/callback?" + query), kFailure);
    EXPECT_TRUE(pending());
    EXPECT_FALSE((**state_->login_failure.lock()).has_value()) << "the window was told the sign-in failed";
    EXPECT_TRUE(testing::port_listening(r.port)) << "the callback stopped listening";
  }
  EXPECT_EQ(service_.count("/desktop/session/exchange"), 0u);
  EXPECT_FALSE(auth_status_snapshot(*state_).authenticated);

  EXPECT_EQ(callback(r.port, r.target), kSuccess);
  EXPECT_EQ(auth_status_snapshot(*state_).subject_id, "user-42");
  EXPECT_TRUE(testing::eventually([&] { return !testing::port_listening(r.port); }));
}

// The service sends the browser back with an error when it ends a sign-in
// (declined, refused by the provider): the login is over and the window
// says why. The person's own "no" is said as declined, on both sides; any
// other error comes from the network: only short printable text reaches the
// window.
TEST_F(BrowserLogin, TheServicesErrorEndsTheLoginAndOnlyItsPrintableTextIsTold) {
  const std::string refused = "AUTH_CALLBACK_INVALID: 登录服务未完成登录";
  const std::string declined = "AUTH_LOGIN_DECLINED: 已在浏览器中取消登录";
  const struct {
    std::string query;  // S stands for the login's state
    std::string reason;
    const std::string& page = kFailure;
  } cases[] = {
      {"error=access_denied&error_description=the%20person%20declined%20the%20sign-in&state=S", declined, kDeclined},
      {"state=S&error_description=the%20person%20declined%20the%20sign-in&error=access_denied", declined, kDeclined},
      {"error=server_error&error_description=the%20person%20declined%20the%20sign-in&state=S",
       refused + ": server_error (the person declined the sign-in)"},
      {"error=access_denied&error_description=the%20person%20declined&state=S",
       refused + ": access_denied (the person declined)"},
      {"state=S&error=access_denied", refused + ": access_denied"},
      {"error=access_denied&error_description=red%1B%5B31m%07&state=S", refused + ": access_denied"},
      {"error=access_denied&error_description=" + std::string(201, 'x') + "&state=S", refused + ": access_denied"},
      {"error=access_denied&error_description=%E6%8B%92%E7%BB%9D&state=S", refused + ": access_denied"},
      {"error=access%0Adenied&error_description=x&state=S", refused},
      {"error=access%20denied&state=S", refused},
      {"error=" + std::string(65, 'e') + "&state=S", refused},
      {"error=&state=S", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Redirect r = sign_in_at_service(start()["url"]);
    const std::string query = std::regex_replace(c.query, std::regex("S$|S&"), r.state + "&");
    EXPECT_EQ(callback(r.port, "/callback?" + query), c.page);
    EXPECT_EQ((**state_->login_failure.lock()).value_or(""), c.reason);
    EXPECT_FALSE(pending());
    EXPECT_TRUE(testing::eventually([&] { return !testing::port_listening(r.port); })) << "the callback still listens";
  }
  EXPECT_EQ(service_.count("/desktop/session/exchange"), 0u);
  EXPECT_FALSE(auth_status_snapshot(*state_).authenticated);
}

// The older login's answer carries a state that is no longer pending: it is
// no answer to the newer login, which still finishes.
TEST_F(BrowserLogin, OfTwoLoginsTheNewerFinishesWhicheverCallbackComesFirst) {
  const Redirect first = sign_in_at_service(start()["url"]);
  const Redirect second = sign_in_at_service(start()["url"]);
  EXPECT_EQ(callback(first.port, first.target), kFailure);
  EXPECT_TRUE(pending());
  EXPECT_EQ(callback(second.port, second.target), kSuccess);
  EXPECT_TRUE(auth_status_snapshot(*state_).authenticated);
}

// The browser shows the failure page; the window, which waits on the
// account status, is told why.
TEST_F(BrowserLogin, ExchangeFailuresShowTheFailurePageKeepTheOldSessionAndSayWhy) {
  const struct {
    FakeReply reply;
    std::string reason;  // a whole text, or a prefix ending in ": "
  } cases[] = {{{204, std::string("")}, "AUTH_CALLBACK_INVALID: 登录响应无效: "},
               {{500, std::string("{}")}, "AUTH_CALLBACK_INVALID: 登录被拒绝 (500 Internal Server Error)"},
               {{200, std::string("[]")}, "AUTH_CALLBACK_INVALID: 登录响应缺少用户标识"},
               {{200, std::nullopt, 0, true}, "AUTH_CALLBACK_INVALID: 登录响应无效: "}};
  for (const auto& c : cases) {
    **state_->subject_id.lock() = "earlier";
    service_.set_exchange_reply(c.reply);
    const Redirect r = sign_in_at_service(start()["url"]);
    EXPECT_FALSE((**state_->login_failure.lock()).has_value()) << "a new start still carries the old failure";
    EXPECT_EQ(callback(r.port, r.target), kFailure) << c.reply.status;
    EXPECT_EQ(**state_->subject_id.lock(), "earlier");
    EXPECT_FALSE(pending());
    const std::string reason = (**state_->login_failure.lock()).value_or("");
    if (c.reason.ends_with(": ")) {
      EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
      EXPECT_GT(reason.size(), c.reason.size());
    } else {
      EXPECT_EQ(reason, c.reason);
    }
  }
  EXPECT_FALSE(load_persisted_session().has_value());

  const Redirect r = sign_in_at_service(start()["url"]);
  service_.stop();
  EXPECT_EQ(callback(r.port, r.target), kFailure);
  EXPECT_EQ((**state_->login_failure.lock()).value_or("").rfind("AUTH_SERVICE_UNAVAILABLE: 登录服务不可用: ", 0), 0u);
}

TEST_F(BrowserLogin, ASuccessLeavesNoFailureToReport) {
  **state_->login_failure.lock() = "AUTH_CALLBACK_INVALID: 登录回调无效或已过期";
  const Redirect r = sign_in_at_service(start()["url"]);
  EXPECT_EQ(callback(r.port, r.target), kSuccess);
  EXPECT_FALSE((**state_->login_failure.lock()).has_value());
}

TEST_F(BrowserLogin, AnAnswerWithoutRefreshTokenClearsTheEarlierToken) {
  **state_->refresh_token.lock() = "rt-earlier";
  **state_->refresh_failure.lock() = RefreshFailure{monotonic_now(), "earlier failure"};
  service_.set_session(json{{"subject_id", "s9"}, {"displayName", "Nine"}}, false);
  const Redirect r = sign_in_at_service(start()["url"]);
  EXPECT_EQ(callback(r.port, r.target), kSuccess);
  EXPECT_FALSE(token().has_value());
  EXPECT_EQ(**state_->display_name.lock(), "Nine");
  EXPECT_FALSE((**state_->refresh_failure.lock()).has_value());
  EXPECT_FALSE(load_persisted_session()->refresh_token.has_value());
}

TEST_F(BrowserLogin, ALoginStartedBeforeALogoutCanStillFinish) {
  const Redirect r = sign_in_at_service(start()["url"]);
  ASSERT_TRUE(logout_session(*state_).ok());
  EXPECT_TRUE(pending());
  EXPECT_EQ(callback(r.port, r.target), kSuccess);
  EXPECT_TRUE(auth_status_snapshot(*state_).authenticated);
  EXPECT_TRUE(load_persisted_session().has_value());
}

TEST_F(BrowserLogin, APoisonedSessionFieldShowsTheFailurePage) {
  state_->email.poison_for_testing();
  const Redirect r = sign_in_at_service(start()["url"]);
  EXPECT_EQ(callback(r.port, r.target), kFailure);
  EXPECT_EQ(**state_->display_name.lock(), "李雷");  // written before the poisoned field
  EXPECT_FALSE((**state_->expires_at.lock()).has_value());
}

// Every local user can read every process's command line: the opener and the
// browser must not carry the state or the code challenge there.
TEST_F(BrowserLogin, NoCommandLineHoldsTheStateOrTheChallenge) {
  opener_.keep_browser();
  start();
  ASSERT_TRUE(testing::eventually([&] { return browser_running(); }));
  const auto login = **state_->pending_login.lock();
  ASSERT_TRUE(login.has_value());
  const std::string challenge = pkce_challenge(login->code_verifier);
  const std::string secrets[] = {login->state, percent_encode_strict(login->state), challenge,
                                 percent_encode_strict(challenge)};
  for (const auto& line : testing::all_command_lines()) {
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << "a command line holds it";
  }
}

// Another local user reads the command lines for a login address to sign in
// with their own account and hand the desktop their session; failing that,
// they connect to the callback first to end the sign-in. Both must fail, and
// the user's own browser must still finish.
TEST_F(BrowserLogin, AnotherLocalUserCanNeitherTakeOverNorEndTheSignIn) {
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  opener_.keep_browser();
  const json answer = start();
  ASSERT_TRUE(testing::eventually([&] { return browser_running(); }));
  const std::string redirect = answer["redirect_uri"];
  const int port = std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
  const int service_port = service_.port();

  const int outcome = testing::run_as_other_user([port, service_port] {
    const std::string marker = "/desktop/login/start?";
    for (const auto& line : testing::all_command_lines()) {
      const auto at = line.find(marker);
      if (at == std::string::npos) continue;
      const auto end = line.find('\0', at);
      const std::string query = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      const auto signed_in = testing::exchange_raw(
          service_port, "GET " + query + "&account=intruder HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
          /*stay_open=*/true);
      std::smatch m;
      if (!signed_in || !std::regex_search(*signed_in, m, std::regex("Location: http://127\\.0\\.0\\.1:[0-9]+(\\S+)"))) {
        return 2;
      }
      const auto page = testing::exchange_raw(port, "GET " + m[1].str() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      return page && page->find("登录完成") != std::string::npos ? 1 : 2;
    }
    const auto reply =
        testing::exchange_raw(port, "GET /callback?handoff=forged&state=state-forged HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return reply && !reply->empty() ? 3 : 0;
  });
  EXPECT_NE(outcome, 1) << "the other user signed the desktop in with their own account";
  EXPECT_NE(outcome, 3) << "the other user's connection was served";
  EXPECT_EQ(outcome, 0);
  EXPECT_TRUE(pending());
  EXPECT_FALSE(auth_status_snapshot(*state_).authenticated);

  const Redirect r = sign_in_at_service(browser_address());
  EXPECT_EQ(callback(r.port, r.target), kSuccess);
  EXPECT_EQ(auth_status_snapshot(*state_).subject_id, "user-42");
}

// The callback served on a listener of the test's own, to drive its clock
// and its read time-out directly.
class CallbackServing : public BrowserLogin {
 protected:
  struct Served {
    std::thread thread;
    int port;
  };
  Served serve(int64_t accept_until, std::chrono::milliseconds read_timeout = kCallbackReadTimeout) {
    auto listener = LoopbackListener::open();
    EXPECT_TRUE(listener.ok());
    const int port = *listener->port();
    return {std::thread([l = std::move(*listener), s = state_, accept_until, read_timeout]() mutable {
              serve_login_callback(std::move(l), std::move(s), accept_until, read_timeout);
            }),
            port};
  }

  // A pending login of the test's own, known to the service, expiring at `expires_at`.
  std::string prepare_login(int callback_port, int64_t expires_at) {
    const std::string state = random_url_token("state");
    const std::string verifier = random_url_token("verifier");
    **state_->pending_login.lock() = PendingLogin{state, verifier, expires_at};
    const std::string url = service_.base_url() + "/desktop/login/start?state=" + state +
                            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(callback_port) +
                            "%2Fcallback&code_challenge=" + pkce_challenge(verifier) + "&code_challenge_method=S256";
    return sign_in_at_service(url).target;
  }
};

TEST_F(CallbackServing, APendingLoginIsValidDuringItsExpirySecond) {
  FixedClockForTesting clock(kNow + 300);
  auto served = serve(kNow + 10'000);
  const std::string target = prepare_login(served.port, kNow + 300);
  EXPECT_EQ(callback(served.port, target), kSuccess);
  served.thread.join();
}

TEST_F(CallbackServing, OneSecondLaterItHasExpired) {
  FixedClockForTesting clock(kNow + 301);
  auto served = serve(kNow + 10'000);
  const std::string target = prepare_login(served.port, kNow + 300);
  EXPECT_EQ(callback(served.port, target), kFailure);
  served.thread.join();
  EXPECT_EQ(service_.count("/desktop/session/exchange"), 0u);
  EXPECT_FALSE(pending());
}

TEST_F(CallbackServing, ASilentConnectionIsDroppedAfterTheReadTimeOutAndTheNextOneServed) {
  auto served = serve(unix_now() + 300, std::chrono::milliseconds(200));
  const std::string target = prepare_login(served.port, unix_now() + 300);
  EXPECT_EQ(testing::exchange_raw(served.port, "", /*stay_open=*/true), kPending);
  EXPECT_TRUE(pending());
  EXPECT_EQ(callback(served.port, target), kSuccess);
  served.thread.join();
  EXPECT_FALSE(testing::port_listening(served.port));
}

TEST_F(CallbackServing, WithoutTheHandoffTheListenerEndsAtItsTimeOut) {
  FixedClockForTesting clock(kNow);
  auto served = serve(kNow + 300);
  EXPECT_EQ(callback(served.port, "/favicon.ico"), kPending);
  clock.advance(std::chrono::seconds(301));
  served.thread.join();
  EXPECT_FALSE(testing::port_listening(served.port));
}

}  // namespace
}  // namespace yelt
