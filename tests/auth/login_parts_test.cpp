// Pieces of the browser sign-in and the login configuration that need no
// keyring: tokens, PKCE, the login address, the callback's reading and reply,
// the registration page, the configuration object and the refused dev login.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "auth/auth_errors.h"
#include "auth/auth_settings.h"
#include "auth/auth_state.h"
#include "auth/browser_login.h"
#include "auth/login_config.h"
#include "auth/auth_test_support.h"
#include "common/clock.h"
#include "platform/system_random.h"

namespace yelt {
namespace {

using testing::FakeOpener;
using testing::ScopedEnv;

// Each token is the label, a hyphen and 43 characters from the URL-safe base64 alphabet, with no
// padding. 43 such characters carry exactly 32 bytes. Twenty draws must all differ. The scripted
// random source then fills every buffer with one fixed byte, so the whole result is known in
// advance and uses the alphabet's last two characters, '-' and '_'.
TEST(UrlToken, IsLabelHyphenAnd43Base64UrlCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string token = random_url_token("state");
    EXPECT_TRUE(std::regex_match(token, std::regex("state-[A-Za-z0-9_-]{43}"))) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 20u);
  // All-ones bytes exercise the last two letters of the alphabet.
  ScriptedRandomForTesting ones([](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0xFB); });
  EXPECT_EQ(random_url_token("verifier"), "verifier-" + std::string("-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s"));
}

TEST(Pkce, ChallengeMatchesTheStandardExample) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Even '-', '_', '.' and '~' are escaped. Other text is escaped byte by byte in uppercase hex, so
// é becomes two escapes and a lone invalid byte still becomes one.
TEST(PercentEncoding, KeepsOnlyAsciiLettersAndDigits) {
  EXPECT_EQ(percent_encode_strict("http://127.0.0.1:5000/callback"), "http%3A%2F%2F127%2E0%2E0%2E1%3A5000%2Fcallback");
  EXPECT_EQ(percent_encode_strict("a-b_c.d~e"), "a%2Db%5Fc%2Ed%7Ee");
  EXPECT_EQ(percent_encode_strict("é"), "%C3%A9");
  EXPECT_EQ(percent_encode_strict("\xff"), "%FF");
}

// name labels the generated test, request is the raw text read from the socket, and params is the
// map expected from it.
struct QueryCase {
  const char* name;
  std::string request;
  std::map<std::string, std::string> params;
};

class CallbackRequestReading : public ::testing::TestWithParam<QueryCase> {};

// Only the first line, up to CR or LF, is read, and only the part of its second word after the
// first '?'. The method, the path and any later lines are ignored.
TEST_P(CallbackRequestReading, OnlyTheQueryOfTheRequestLineCounts) {
  EXPECT_EQ(callback_query_parameters(GetParam().request), GetParam().params);
}

// Parameters split on '&' and empty pieces are dropped. A piece without '=' gets an empty value,
// only the first '=' splits, and a repeated name keeps the last value. '%XX' decodes in either
// letter case, while malformed escapes stay as written. '+' stays a plus, and decoded bytes that
// are not valid UTF-8 become the replacement character.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackRequestReading,
    ::testing::Values(
        QueryCase{"plain", "GET /callback?handoff=h&state=s HTTP/1.1\r\nHost: x\r\n\r\n", {{"handoff", "h"}, {"state", "s"}}},
        QueryCase{"any_path_and_method", "POST /elsewhere?handoff=h HTTP/1.0\r\n", {{"handoff", "h"}}},
        QueryCase{"no_line_feed", "GET /?a=1", {{"a", "1"}}},
        QueryCase{"bare_line_feed", "GET /?a=1\nGET /?b=2\n", {{"a", "1"}}},
        QueryCase{"no_query", "GET /callback HTTP/1.1\r\n", {}},
        QueryCase{"empty", "", {}},
        QueryCase{"one_word", "GET\r\n", {}},
        QueryCase{"last_value_wins", "GET /?handoff=one&handoff=two", {{"handoff", "two"}}},
        QueryCase{"empty_pieces_and_bare_names", "GET /?&&flag&x=&=v", {{"flag", ""}, {"x", ""}, {"", "v"}}},
        QueryCase{"value_keeps_later_equals", "GET /?a=b=c", {{"a", "b=c"}}},
        QueryCase{"percent_decoding", "GET /?state=state%2Dab%5fc&p=%zz%4", {{"state", "state-ab_c"}, {"p", "%zz%4"}}},
        QueryCase{"plus_stays", "GET /?q=a+b", {{"q", "a+b"}}},
        QueryCase{"invalid_utf8_replaced", "GET /?q=%FF", {{"q", "\xEF\xBF\xBD"}}},
        QueryCase{"tabs_separate_words", "GET\t/?a=1\tHTTP/1.1", {{"a", "1"}}},
        QueryCase{"second_question_mark_kept", "GET /?a=?b", {{"a", "?b"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The page is wrapped in a fixed html, meta and body shell. Content-Length is taken from that
// whole wrapped body, not from the page text alone, and the headers come in this fixed order.
TEST(CallbackReply, IsAComplete200PageWithItsByteLength) {
  const std::string body = std::string("<html><meta charset=\"utf-8\"><body>") + kCallbackSuccessPage + "</body></html>";
  EXPECT_EQ(callback_reply(kCallbackSuccessPage),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(body.size(), 105u);  // the page text counts in UTF-8 bytes
}

struct RegistrationCase {
  const char* base;
  const char* url;
};

// Trailing slashes are trimmed first. Then one last segment spelled exactly 'sign', case included,
// is removed along with the slashes before it. So '/sign/sign' loses only the last segment, and
// 'signin' and 'Sign' are kept. The registration path is added to what remains, so an empty or
// all-slash base leaves the path alone.
TEST(Registration, PageUrlDropsOneTrailingSignSegment) {
  const RegistrationCase cases[] = {
      {"https://id.example/sign", "https://id.example/maxkey/#/passport/register"},
      {"https://id.example/sign///", "https://id.example/maxkey/#/passport/register"},
      {"https://id.example/sign/sign", "https://id.example/sign/maxkey/#/passport/register"},
      {"https://id.example/signin", "https://id.example/signin/maxkey/#/passport/register"},
      {"https://id.example/Sign", "https://id.example/Sign/maxkey/#/passport/register"},
      {"https://id.example//sign", "https://id.example/maxkey/#/passport/register"},
      {"https://id.example", "https://id.example/maxkey/#/passport/register"},
      {"///", "/maxkey/#/passport/register"},
      {"", "/maxkey/#/passport/register"},
  };
  for (const auto& c : cases) EXPECT_EQ(registration_page_url(c.base), c.url) << c.base;
}

// The identity server variable decides the base whether it is set, set but empty, or unset. Only
// unset falls back to kBuiltInIdentityServer; an empty value is used as it is. Each page is opened
// through the opener and also returned as url.
TEST(Registration, OpensThePageInTheBrowserAndAnswersIt) {
  FakeOpener opener;
  ScopedEnv server("YELT_MAXKEY_SERVER", std::string("https://id.example/sign/"));
  auto answer = start_registration();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(to_json_text(*answer), R"({"started":true,"url":"https://id.example/maxkey/#/passport/register"})");
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://id.example/maxkey/#/passport/register"});

  ScopedEnv empty("YELT_MAXKEY_SERVER", std::string(""));
  ASSERT_TRUE(start_registration().ok());
  EXPECT_EQ(opener.opened().back(), "/maxkey/#/passport/register");

  ScopedEnv unset("YELT_MAXKEY_SERVER", std::nullopt);
  auto built_in = start_registration();
  ASSERT_TRUE(built_in.ok());
  EXPECT_EQ((*built_in)["url"], registration_page_url(kBuiltInIdentityServer));
}

TEST(Registration, ReportsABrowserThatFails) {
  // FakeOpener(3) makes the browser launch end with status 3. That status appears in the error
  // together with a hint to choose another browser through BROWSER or xdg-settings.
  FakeOpener opener(3);
  auto answer = start_registration();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "AUTH_SERVICE_UNAVAILABLE: 浏览器启动失败 (exit code: 3)：系统浏览器无法启动，"
                            "可用环境变量 BROWSER 或 xdg-settings set default-web-browser 选择其他浏览器");
}

TEST(Registration, ReportsABrowserThatCannotStart) {
  // PATH names an empty directory, so no opener program can be found and the launch itself fails.
  // The error carries that failure after the same prefix.
  testing::TempDir empty_dir;
  ScopedEnv path("PATH", empty_dir.path().string());
  auto answer = start_registration();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("AUTH_SERVICE_UNAVAILABLE: 浏览器启动失败: ", 0), 0u) << answer.error();
}

// The variable is taken as given, trailing slash and empty value included. A value that is not
// valid UTF-8 counts as not given.
TEST(LoginSettings, BrokerUrlComesFromTheEnvironmentUnchanged) {
  {
    ScopedEnv broker("YELT_AUTH_BROKER_URL", std::string("http://broker.example/base/"));
    EXPECT_EQ(create_auth_state()->broker_url, "http://broker.example/base/");
  }
  {
    ScopedEnv broker("YELT_AUTH_BROKER_URL", std::string(""));
    EXPECT_EQ(create_auth_state()->broker_url, "");
  }
  // Not given (or not text): the service installed beside the program, and
  // beside this test program there is none.
  {
    ScopedEnv broker("YELT_AUTH_BROKER_URL", std::string("http://bad\xff"));
    EXPECT_EQ(create_auth_state()->broker_url, "");
  }
  ScopedEnv broker("YELT_AUTH_BROKER_URL", std::nullopt);
  auto state = create_auth_state();
  EXPECT_EQ(state->broker_url, "");
  EXPECT_EQ(state->local_service, nullptr);
  // With no broker and no local service, asking for the login service base yields kSignInNotSetUp.
  EXPECT_EQ(login_service_base(*state).error(), kSignInNotSetUp);
  EXPECT_EQ(kBuiltInBrokerUrl.rfind("https://", 0), 0u);
  EXPECT_FALSE(state->subject_id.lock()->operator*().has_value());
}

// Keys come out in alphabetical order. With YELT_AUTH_REDIRECT_URI unset, redirect_uri is the
// built-in broker address plus /loginCallback, not the broker from the environment. A set value,
// even an empty one, is used unchanged.
TEST(LoginConfig, DescribesTheHostWithSortedKeys) {
  ScopedEnv broker("YELT_AUTH_BROKER_URL", std::string("http://broker.example/"));
  ScopedEnv redirect("YELT_AUTH_REDIRECT_URI", std::nullopt);
  auto state = create_auth_state();
  EXPECT_EQ(to_json_text(auth_config(*state)),
            R"({"broker_url":"http://broker.example/","desktop_callback":"loopback_one_time_handoff","enabled":true,)"
            R"("mode":"authorization_code_pkce","redirect_uri":")" +
                std::string(kBuiltInBrokerUrl) +
                R"(/loginCallback","refresh_path":"/desktop/session/refresh","revoke_path":"/desktop/session/revoke",)"
                R"("session_mode":"opaque_server_session"})");
  ScopedEnv empty("YELT_AUTH_REDIRECT_URI", std::string(""));
  EXPECT_EQ(auth_config(*state)["redirect_uri"], "");
  ScopedEnv set("YELT_AUTH_REDIRECT_URI", std::string("https://x.example/cb"));
  EXPECT_EQ(auth_config(*state)["redirect_uri"], "https://x.example/cb");
}

// Every subject is refused with the same message: empty, new, or the one already signed in. The
// session set before is left as it was.
TEST(DevLogin, IsAlwaysRefusedAndChangesNothing) {
  auto state = create_auth_state();
  **state->subject_id.lock() = "someone";
  **state->expires_at.lock() = unix_now() + 1000;
  for (const char* subject : {"", "dev-user", "someone"}) {
    auto answer = auth_dev_login(subject, *state);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "development login is disabled");
  }
  EXPECT_EQ(**state->subject_id.lock(), "someone");
}

// The broker address ends in two slashes, which the login address reduces to one before
// desktop/login/start. callbacks_before_ counts the callback threads that already exist, so later
// counts are relative to it.
class BrowserLoginStart : public ::testing::Test {
 protected:
  FakeOpener opener_;
  ScopedEnv broker_{"YELT_AUTH_BROKER_URL", std::string("https://login.example/base//")};
  std::shared_ptr<AuthState> state_ = create_auth_state();
  const int callbacks_before_ = testing::threads_named("yelt-auth-callback");
};

// The pending login expires 300 seconds after the frozen clock (1,800,000,000 + 300), and its
// state and verifier use the random_url_token format.
TEST_F(BrowserLoginStart, AnswersTheLoginAddressAndOpensIt) {
  FixedClockForTesting clock(1'800'000'000);
  auto answer = start_browser_login(state_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto pending = **state_->pending_login.lock();
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(std::regex_match(pending->state, std::regex("state-[A-Za-z0-9_-]{43}")));
  EXPECT_TRUE(std::regex_match(pending->code_verifier, std::regex("verifier-[A-Za-z0-9_-]{43}")));
  EXPECT_EQ(pending->expires_at, 1'800'000'300);

  const std::string redirect = (*answer)["redirect_uri"];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(redirect, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/callback")));
  const std::string port = m[1];
  // Each query value is strictly percent-encoded, the challenge is derived from the pending
  // verifier, and the method is always S256.
  const std::string url = "https://login.example/base/desktop/login/start?state=" + percent_encode_strict(pending->state) +
                          "&redirect_uri=http%3A%2F%2F127%2E0%2E0%2E1%3A" + port + "%2Fcallback" +
                          "&code_challenge=" + percent_encode_strict(pkce_challenge(pending->code_verifier)) +
                          "&code_challenge_method=S256";
  EXPECT_EQ(*answer, (json{{"started", true},
                           {"url", url},
                           {"redirect_uri", redirect},
                           {"expires_at", 1'800'000'300},
                           {"mode", "authorization_code_pkce_loopback"}}));
  // The opener gets a page only we can read, which forwards the browser to
  // the whole address, "&"s and all.
  const auto opened = opener_.opened();
  ASSERT_EQ(opened.size(), 1u);
  // The opener receives a file path, not the login address itself.
  EXPECT_EQ(opened[0].find(url), std::string::npos);
  struct stat page {};
  ASSERT_EQ(::stat(opened[0].c_str(), &page), 0) << opened[0];
  EXPECT_EQ(page.st_mode & 0777, 0600u);
  EXPECT_EQ(page.st_uid, ::getuid());
  EXPECT_EQ(testing::forwarded_address(testing::read_file(opened[0])), url);
  // The listener is already accepting connections when start_browser_login returns.
  EXPECT_TRUE(testing::port_listening(std::stoi(port)));
}

// A second start gets a new port, state and verifier and overwrites pending_login. The first
// callback thread keeps running, so two new threads are counted.
TEST_F(BrowserLoginStart, ASecondStartReplacesTheFirstPendingLogin) {
  auto first = start_browser_login(state_);
  const auto first_pending = **state_->pending_login.lock();
  auto second = start_browser_login(state_);
  ASSERT_TRUE(first.ok() && second.ok());
  const auto second_pending = **state_->pending_login.lock();
  EXPECT_NE((*first)["redirect_uri"], (*second)["redirect_uri"]);
  EXPECT_NE(first_pending->state, second_pending->state);
  EXPECT_NE(first_pending->code_verifier, second_pending->code_verifier);
  // Each callback thread names itself once it runs.
  EXPECT_TRUE(testing::eventually([&] { return testing::threads_named("yelt-auth-callback") == callbacks_before_ + 2; }));
}

// An opener that exits with 1 makes the start fail. The pending login and its callback thread are
// still kept.
TEST_F(BrowserLoginStart, ABrowserFailureKeepsThePendingLoginAndItsListener) {
  FakeOpener failing(1);
  auto answer = start_browser_login(state_);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), std::string("AUTH_SERVICE_UNAVAILABLE: 浏览器启动失败 (exit code: 1)") + kChooseAnotherBrowser);
  EXPECT_TRUE((**state_->pending_login.lock()).has_value());
  EXPECT_TRUE(testing::eventually([&] { return testing::threads_named("yelt-auth-callback") == callbacks_before_ + 1; }));
}

// With pending_login poisoned, the start fails before it opens anything or starts a callback
// thread.
TEST_F(BrowserLoginStart, APoisonedPendingSlotLeavesNothingBehind) {
  state_->pending_login.poison_for_testing();
  auto answer = start_browser_login(state_);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "auth state lock poisoned");
  EXPECT_TRUE(opener_.opened().empty());
  EXPECT_EQ(testing::threads_named("yelt-auth-callback"), callbacks_before_);
}

// The broker address comes from the environment and lands in the forwarding
// page: whatever it holds must stay inside the page's refresh and link.
TEST_F(BrowserLoginStart, AHostileBrokerAddressStaysInsideTheForwardingPage) {
  // Quotes, angle brackets, text that looks like entities, and an apostrophe in the broker address
  // must appear in the page only as the exact URL. The URL belongs in the link's href, in the
  // refresh meta's content and as the link text.
  const std::string brokers[] = {
      "https://login.example/a\" onmouseover=\"alert(1)",
      "https://login.example/\"><script>alert(1)</script>",
      "https://login.example/<img src=x onerror=alert(1)>",
      "https://login.example/a&amp;b&lt;c",
      "https://login.example/it's",
  };
  for (const auto& broker : brokers) {
    SCOPED_TRACE(broker);
    ScopedEnv env("YELT_AUTH_BROKER_URL", broker);
    const size_t opened_before = opener_.opened().size();
    auto answer = start_browser_login(create_auth_state());
    ASSERT_TRUE(answer.ok()) << answer.error();
    const std::string url = (*answer)["url"];
    // The login address is the broker text, unchanged, followed by /desktop/login/start?.
    ASSERT_EQ(url.rfind(broker + "/desktop/login/start?", 0), 0u) << url;
    const auto opened = opener_.opened();
    ASSERT_EQ(opened.size(), opened_before + 1);

    std::vector<std::string> tags;
    for (const auto& piece : testing::read_page(testing::read_file(opened.back()))) {
      // A piece with no tag is text; the only text allowed is the URL inside the link.
      if (piece.tag.empty()) {
        EXPECT_EQ(piece.text, url) << "text outside the link";
        continue;
      }
      tags.push_back(piece.tag);
      using Attributes = std::vector<std::pair<std::string, std::string>>;
      if (piece.tag == "a") {
        EXPECT_EQ(piece.attributes, (Attributes{{"href", url}}));
      }
      if (piece.tag == "meta" && piece.attributes.at(0).first == "http-equiv") {
        EXPECT_EQ(piece.attributes, (Attributes{{"http-equiv", "refresh"}, {"content", "0;url=" + url}}));
      }
    }
    // The exact tag sequence is three meta tags in head and one link in body; any tag formed from
    // the address would change this list.
    EXPECT_EQ(tags, (std::vector<std::string>{"!DOCTYPE", "html", "head", "meta", "meta", "meta", "/head", "body", "a",
                                              "/a", "/body", "/html"}));
  }
}

// The abandoned login's thread and listener stop only once the clock passes the expiry second.
TEST_F(BrowserLoginStart, AnAbandonedLoginEndsItsThreadAndListenerAtExpiry) {
  FixedClockForTesting clock(1'800'000'000);
  auto answer = start_browser_login(state_);
  ASSERT_TRUE(answer.ok());
  const int port = std::stoi(std::string((*answer)["redirect_uri"]).substr(17));
  clock.set(SystemTime(std::chrono::seconds(1'800'000'300)));  // still inside the expiry second
  // eventually must time out here, because the port keeps listening for the whole 1500 ms.
  EXPECT_FALSE(testing::eventually([&] { return !testing::port_listening(port); }, std::chrono::milliseconds(1500)));
  clock.set(SystemTime(std::chrono::seconds(1'800'000'301)));
  // One second past the expiry, the callback thread ends and the count returns to where it
  // started.
  EXPECT_TRUE(testing::eventually([&] { return testing::threads_named("yelt-auth-callback") == callbacks_before_; }));
  EXPECT_FALSE(testing::port_listening(port));
  // The pending login itself stays until it is replaced or taken.
  EXPECT_TRUE((**state_->pending_login.lock()).has_value());
}

}  // namespace
}  // namespace yelt
