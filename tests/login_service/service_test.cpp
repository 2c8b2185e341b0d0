// The login service on its own, driven over HTTP as the desktop and its
// browser drive it: the sign-in, the session requests, every refusal, and
// what the service keeps on disk and writes to its log.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "auth/auth_test_support.h"
#include "auth/browser_login.h"
#include "bounded_server.h"
#include "json_body.h"
#include "common/clock.h"
#include "common/json_io.h"
#include "common/sqlite_db.h"
#include "common/unique_fd.h"
#include "login_service/service_browser.h"
#include "login_service/service_process.h"
#include "platform/child_process.h"
#include "platform/loopback_listener.h"
#include "support/polling.h"
#include "signed_sign_in.h"
#include "token_digest.h"
#include "support/other_user.h"
#include "support/process_state.h"

namespace yelt {
namespace {

using testing::LoginServiceProcess;
using testing::ServiceAnswer;

struct DesktopLogin {
  std::string state = random_url_token("state");
  std::string verifier = random_url_token("verifier");
  std::string challenge() const { return pkce_challenge(verifier); }
};

struct Handoff {
  std::string handoff;
  std::string state;
};

std::string local_user_name() { return ::getpwuid(::geteuid())->pw_name; }

json body_json(const ServiceAnswer& answer) {
  auto parsed = parse_json(answer.body);
  return parsed ? *parsed : json();
}

class LoginService : public ::testing::Test {
 protected:
  // The desktop's loopback listener that waits for the handoff; nothing connects to it here.
  LoopbackListener desktop_ = LoopbackListener::open().value();
  const std::string callback_ = "http://127.0.0.1:" + std::to_string(*desktop_.port()) + "/callback";

  // The page, the confirm button and the redirect back, as the browser goes through them.
  Handoff sign_in(const DesktopLogin& login) {
    const ServiceAnswer page = testing::service_get(service_.port(), testing::sign_in_start(login.state, callback_,
                                                                                          login.challenge()));
    EXPECT_EQ(page.status, 200) << page.body;
    const ServiceAnswer confirmed = testing::confirm(service_.port(), testing::confirmation_key(page.body));
    EXPECT_EQ(confirmed.status, 303) << confirmed.body;
    std::smatch m;
    if (confirmed.location.rfind(callback_ + "?", 0) != 0 ||
        !std::regex_match(confirmed.location, m, std::regex(R"(.*/callback\?handoff=([^&]+)&state=(.+))"))) {
      ADD_FAILURE() << "unexpected redirect";
      return {};
    }
    return {percent_decode_for_test(m[1]), percent_decode_for_test(m[2])};
  }

  static std::string percent_decode_for_test(const std::string& text) {
    const auto params = callback_query_parameters("GET /?v=" + text + " HTTP/1.1\r\n");
    return params.at("v");
  }

  ServiceAnswer exchange(const std::string& verifier, const std::string& handoff, const std::string& state) {
    return testing::service_post(service_.port(), "/desktop/session/exchange",
                                 to_json_text(json{{"code_verifier", verifier}, {"handoff", handoff}, {"state", state}}));
  }
  ServiceAnswer refresh(const std::string& token) {
    return testing::service_post(service_.port(), "/desktop/session/refresh",
                                 to_json_text(json{{"refresh_token", token}}));
  }
  ServiceAnswer revoke(const std::string& token) {
    return testing::service_post(service_.port(), "/desktop/session/revoke",
                                 to_json_text(json{{"refresh_token", token}}));
  }

  // A signed-in session's refresh token.
  std::string open_session() {
    DesktopLogin login;
    const Handoff h = sign_in(login);
    const ServiceAnswer answer = exchange(login.verifier, h.handoff, login.state);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return body_json(answer).value("refresh_token", "");
  }

  void expect_refused(const ServiceAnswer& answer, int status, const std::string& what) {
    EXPECT_EQ(answer.status, status) << what << ": " << answer.body;
    EXPECT_EQ(answer.content_type, "application/json") << what;
    const json body = body_json(answer);
    EXPECT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string()) << what << ": " << answer.body;
    EXPECT_LT(answer.body.size(), 200u) << what;
  }

  LoginServiceProcess service_;
};

TEST_F(LoginService, SignsInThePersonOfThisComputerAndRotatesAndRevokesTheSession) {
  ASSERT_TRUE(service_.started());
  DesktopLogin login;
  const ServiceAnswer page =
      testing::service_get(service_.port(), testing::sign_in_start(login.state, callback_, login.challenge()));
  ASSERT_EQ(page.status, 200);
  // The page says who will be signed in and asks to confirm.
  EXPECT_NE(page.body.find("<code id=\"account\">" + local_user_name() + "</code>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("确认登录"), std::string::npos);

  const ServiceAnswer confirmed = testing::confirm(service_.port(), testing::confirmation_key(page.body));
  ASSERT_EQ(confirmed.status, 303);
  const Handoff h = sign_in(login);
  EXPECT_EQ(h.state, login.state);

  const ServiceAnswer session = exchange(login.verifier, h.handoff, login.state);
  ASSERT_EQ(session.status, 200) << session.body;
  const json answer = body_json(session);
  EXPECT_EQ(answer["subject_id"], "local:" + local_user_name());
  EXPECT_EQ(answer["username"], local_user_name());
  EXPECT_TRUE(answer["display_name"].is_string());
  EXPECT_EQ(answer["expires_in"], 3600);
  const std::string first = answer["refresh_token"];

  const ServiceAnswer rotated = refresh(first);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string second = body_json(rotated)["refresh_token"];
  EXPECT_NE(second, first);
  EXPECT_EQ(body_json(rotated)["subject_id"], answer["subject_id"]);
  expect_refused(refresh(first), 401, "a replaced refresh token");

  EXPECT_EQ(revoke(second).status, 200);
  expect_refused(refresh(second), 401, "a revoked refresh token");
  EXPECT_EQ(testing::stored_sessions(service_.database_path()), "");
}

// Whoever refreshes a stolen token first holds the line; when the replaced
// token comes back, the service cannot tell the thief from the person, so
// the line ends for both. Other sessions are untouched.
TEST_F(LoginService, AReplacedRefreshTokenThatComesBackEndsItsWholeLine) {
  ASSERT_TRUE(service_.started());
  const std::string other = open_session();
  const std::string first = open_session();
  const std::string second = body_json(refresh(first)).value("refresh_token", "");
  const std::string third = body_json(refresh(second)).value("refresh_token", "");
  ASSERT_FALSE(third.empty());

  expect_refused(refresh(first), 401, "a replaced refresh token");
  expect_refused(refresh(third), 401, "the line's newest token after a replaced one came back");
  EXPECT_EQ(refresh(other).status, 200) << "another line ended too";

  // A logout that sends a token a refresh has just replaced ends the line as well.
  const std::string before = open_session();
  const std::string after = body_json(refresh(before)).value("refresh_token", "");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(revoke(before).status, 200);
  expect_refused(refresh(after), 401, "the newest token after a revoke with the replaced one");
}

// Session files of earlier versions (no lines of tokens) keep their sessions,
// and a token replaced after the upgrade is recognised when it comes back.
TEST(LoginServiceUpgrade, SessionsOfAnEarlierFileKeepWorkingAndReuseIsDetected) {
  testing::TempDir dir;
  const auto state = dir / "state" / "yelt-login-service";
  std::filesystem::create_directories(state);
  ::chmod(state.c_str(), 0700);
  const std::string token = "refresh-of-an-earlier-version";
  {
    auto db = Database::open((state / "sessions.sqlite3").string());
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db->exec("CREATE TABLE sessions(refresh_token_sha256 TEXT PRIMARY KEY, subject_id TEXT NOT NULL,"
                         " username TEXT, display_name TEXT, email TEXT, created_at INTEGER NOT NULL,"
                         " expires_at INTEGER NOT NULL);"
                         "INSERT INTO sessions VALUES ('" + login_service::token_digest(token) +
                         "', 'local:someone', 'someone', NULL, NULL, 1, 99999999999);").ok());
  }
  ::chmod((state / "sessions.sqlite3").c_str(), 0600);
  LoginServiceProcess service({}, state);
  ASSERT_TRUE(service.started()) << service.log();
  const auto post_refresh = [&](const std::string& t) {
    return testing::service_post(service.port(), "/desktop/session/refresh", to_json_text(json{{"refresh_token", t}}));
  };
  const ServiceAnswer renewed = post_refresh(token);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(body_json(renewed)["subject_id"], "local:someone");
  const std::string next = body_json(renewed).value("refresh_token", "");
  EXPECT_EQ(post_refresh(token).status, 401);
  EXPECT_EQ(post_refresh(next).status, 401) << "the line lived on after its replaced token came back";
}

TEST_F(LoginService, BadRequestsAreRefusedWithoutTouchingTheStoredSessions) {
  ASSERT_TRUE(service_.started());
  const std::string kept = open_session();
  const std::string before = testing::stored_sessions(service_.database_path());
  ASSERT_NE(before, "");

  DesktopLogin used;
  const Handoff used_handoff = sign_in(used);
  ASSERT_EQ(exchange(used.verifier, used_handoff.handoff, used.state).status, 200);
  const std::string with_used = testing::stored_sessions(service_.database_path());

  DesktopLogin login;
  const Handoff h = sign_in(login);
  DesktopLogin other;
  const Handoff h2 = sign_in(other);
  DesktopLogin aged;
  const Handoff h3 = sign_in(aged);
  // A minute and a second later, for this handoff alone.
  testing::run_sql(service_.database_path(), "UPDATE handoffs SET expires_at=expires_at-61 WHERE handoff_sha256='" +
                                                 login_service::token_digest(h3.handoff) + "'");

  const std::string big(20000, 'a');
  const struct {
    const char* what;
    ServiceAnswer answer;
    int status;
  } cases[] = {
      {"an unknown handoff", exchange(login.verifier, "handoff-unknown", login.state), 400},
      {"a used handoff", exchange(used.verifier, used_handoff.handoff, used.state), 400},
      {"a handoff with another state", exchange(login.verifier, h.handoff, other.state), 400},
      {"the same handoff afterwards, used up", exchange(login.verifier, h.handoff, login.state), 400},
      {"a wrong verifier", exchange(login.verifier, h2.handoff, other.state), 400},
      {"a handoff older than a minute", exchange(aged.verifier, h3.handoff, aged.state), 400},
      {"an unknown refresh token", refresh("refresh-unknown"), 401},
      {"a body that is not JSON", testing::service_post(service_.port(), "/desktop/session/refresh", "{"), 400},
      {"a JSON array", testing::service_post(service_.port(), "/desktop/session/refresh", "[]"), 400},
      {"a token that is a number", testing::service_post(service_.port(), "/desktop/session/refresh",
                                                          R"({"refresh_token":5})"), 400},
      {"a missing member", testing::service_post(service_.port(), "/desktop/session/exchange",
                                                 R"({"handoff":"h","state":"s"})"), 400},
      {"a member named twice", testing::service_post(service_.port(), "/desktop/session/refresh",
                                                     to_json_text(json{{"refresh_token", kept}}).insert(1,
                                                         R"("refresh_token":"x",)")), 400},
      // What another site's page can send without the browser asking first.
      {"JSON sent as plain text", testing::service_post(service_.port(), "/desktop/session/revoke",
                                                        to_json_text(json{{"refresh_token", kept}}), "text/plain"),
       400},
      {"an oversized body", testing::service_post(service_.port(), "/desktop/session/refresh",
                                                  R"({"refresh_token":")" + big + "\"}"), 413},
      {"an unknown path", testing::service_get(service_.port(), "/desktop/other"), 404},
  };
  for (const auto& c : cases) expect_refused(c.answer, c.status, c.what);
  EXPECT_EQ(testing::stored_sessions(service_.database_path()), with_used);
  // The kept session still works.
  EXPECT_EQ(refresh(kept).status, 200);
}

TEST_F(LoginService, OnlyALoopbackCallbackAndAnS256ChallengeStartASignIn) {
  ASSERT_TRUE(service_.started());
  DesktopLogin login;
  const std::string challenge = login.challenge();
  const struct {
    const char* what;
    std::string query;
  } cases[] = {
      {"another host", testing::sign_in_start(login.state, "http://evil.example/callback", challenge)},
      {"localhost by name", testing::sign_in_start(login.state, "http://localhost:5999/callback", challenge)},
      {"https", testing::sign_in_start(login.state, "https://127.0.0.1:5999/callback", challenge)},
      {"another path", testing::sign_in_start(login.state, "http://127.0.0.1:5999/other", challenge)},
      {"a query of its own", testing::sign_in_start(login.state, callback_ + "?next=x", challenge)},
      {"no port", testing::sign_in_start(login.state, "http://127.0.0.1/callback", challenge)},
      {"a port out of range", testing::sign_in_start(login.state, "http://127.0.0.1:65536/callback", challenge)},
      {"a user part", testing::sign_in_start(login.state, "http://a@127.0.0.1:5999/callback", challenge)},
      {"the plain method", testing::sign_in_start(login.state, callback_, challenge, "plain")},
      {"a short challenge", testing::sign_in_start(login.state, callback_, challenge.substr(1))},
      {"a state with other characters", testing::sign_in_start("state <x>", callback_, challenge)},
      {"a state given twice", testing::sign_in_start(login.state, callback_, challenge) + "&state=other"},
      {"no state", "/desktop/login/start?redirect_uri=" + percent_encode_strict(callback_) +
                       "&code_challenge=" + challenge + "&code_challenge_method=S256"},
  };
  for (const auto& c : cases) expect_refused(testing::service_get(service_.port(), c.query), 400, c.what);
  expect_refused(testing::confirm(service_.port(), "confirm-unknown"), 400, "an unknown sign-in");
}

// The loopback port is open to every local user. Another user's browser,
// holding the page of a waiting sign-in, must not confirm it; the person
// signed in here still can.
TEST_F(LoginService, AnotherLocalUserCannotConfirmASignIn) {
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(service_.started());
  DesktopLogin login;
  const ServiceAnswer page =
      testing::service_get(service_.port(), testing::sign_in_start(login.state, callback_, login.challenge()));
  const std::string key = testing::confirmation_key(page.body);
  ASSERT_FALSE(key.empty());

  const int port = service_.port();
  const int outcome = testing::run_as_other_user([port, &key] {
    const std::string form = testing::confirmation_form(key);
    const auto reply = testing::exchange_raw(
        port, "POST /desktop/login/confirm HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string(form.size()) + "\r\n\r\n" + form,
        /*stay_open=*/true);
    if (!reply) return 2;
    if (reply->find("Location:") != std::string::npos) return 1;
    return reply->rfind("HTTP/1.1 403", 0) == 0 ? 0 : 3;
  });
  EXPECT_NE(outcome, 1) << "another user's connection confirmed the sign-in";
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(testing::confirm(service_.port(), key).status, 303);
}

// What another local user's POST of a JSON body gets: 0 for a refusal with
// 403, 1 for 200, 2 for another status, 3 for no answer.
int post_as_other_user(int port, const std::string& path, const json& body) {
  const std::string text = to_json_text(body);
  return testing::run_as_other_user([&] {
    const auto reply = testing::exchange_raw(
        port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(text.size()) + "\r\n\r\n" + text,
        /*stay_open=*/true);
    if (!reply) return 3;
    if (reply->rfind("HTTP/1.1 403", 0) == 0) return 0;
    return reply->rfind("HTTP/1.1 200", 0) == 0 ? 1 : 2;
  });
}

// Another local user who holds a handoff (from a callback port taken after
// the person confirmed) or a refresh token of the person's cannot use it,
// nor end the session; the person still can.
TEST_F(LoginService, AnotherLocalUserCannotExchangeRefreshOrRevoke) {
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(service_.started());
  const std::string token = open_session();
  ASSERT_FALSE(token.empty());
  DesktopLogin login;
  const Handoff h = sign_in(login);
  const std::string sessions = testing::stored_sessions(service_.database_path());

  const int port = service_.port();
  const struct {
    const char* path;
    json body;
  } calls[] = {
      {"/desktop/session/exchange", {{"code_verifier", login.verifier}, {"handoff", h.handoff}, {"state", login.state}}},
      {"/desktop/session/refresh", {{"refresh_token", token}}},
      {"/desktop/session/revoke", {{"refresh_token", token}}},
  };
  for (const auto& call : calls) {
    EXPECT_EQ(post_as_other_user(port, call.path, call.body), 0) << call.path << " answered another user";
  }
  EXPECT_EQ(testing::stored_sessions(service_.database_path()), sessions);
  EXPECT_EQ(refresh(token).status, 200) << "another user ended the session";
  EXPECT_EQ(exchange(login.verifier, h.handoff, login.state).status, 200) << "another user used up the handoff";
}

// Another local user opens the sign-in page with a loopback address of
// their own and gets the person here to confirm it: the handoff would reach
// their listener, and their verifier would redeem it.
TEST_F(LoginService, AHandoffGoesOnlyToAListenerOfTheSameUser) {
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(service_.started());
  int port_pipe[2], release_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  ASSERT_EQ(::pipe(release_pipe), 0);
  std::atomic<bool> other_done = false;
  std::thread other([&] {
    testing::run_as_other_user([&] {
      ::close(release_pipe[1]);
      auto listener = LoopbackListener::open();
      if (!listener) return 1;
      const uint16_t port = *listener->port();
      if (::write(port_pipe[1], &port, sizeof port) != sizeof port) return 1;
      char byte;
      (void)::read(release_pipe[0], &byte, 1);  // until the test is done
      return 0;
    });
    other_done = true;
  });
  // The pipes stay open here until the other user's child has them.
  uint16_t foreign_port = 0;
  const bool got_port = testing::eventually([&] {
    pollfd p{port_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) return ::read(port_pipe[0], &foreign_port, sizeof foreign_port) == sizeof foreign_port;
    return other_done.load();
  }) && foreign_port != 0;

  DesktopLogin login;
  const std::string foreign = "http://127.0.0.1:" + std::to_string(foreign_port) + "/callback";
  const ServiceAnswer page =
      testing::service_get(service_.port(), testing::sign_in_start(login.state, foreign, login.challenge()));
  const ServiceAnswer confirmed = testing::confirm(service_.port(), testing::confirmation_key(page.body));
  // Nor does a declined sign-in's error, which would end another user's login.
  const ServiceAnswer declined = testing::decline(
      service_.port(),
      testing::confirmation_key(
          testing::service_get(service_.port(), testing::sign_in_start(login.state, foreign, login.challenge())).body));
  ::close(release_pipe[1]);
  other.join();
  for (const int fd : {port_pipe[0], port_pipe[1], release_pipe[0]}) ::close(fd);
  ASSERT_TRUE(got_port);
  EXPECT_EQ(confirmed.location, "") << "the handoff was sent to another user's listener";
  expect_refused(confirmed, 403, "another user's listener");
  EXPECT_EQ(declined.location, "") << "the refusal was sent to another user's listener";
  expect_refused(declined, 403, "another user's listener");
}

// A confirmation refused because no listener of the person's waits at the
// callback port does not use up the sign-in: once the person's desktop
// listens there, the same page confirms.
TEST_F(LoginService, AConfirmationRefusedForItsCallbackLeavesTheSignInToConfirm) {
  ASSERT_TRUE(service_.started());
  // The callback's port is held, but nothing listens on it yet.
  const UniqueFd desktop(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(desktop.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(desktop.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string callback = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/callback";
  DesktopLogin login;
  const ServiceAnswer page =
      testing::service_get(service_.port(), testing::sign_in_start(login.state, callback, login.challenge()));
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string key = testing::confirmation_key(page.body);
  ASSERT_FALSE(key.empty());
  const ServiceAnswer refused = testing::confirm(service_.port(), key);
  EXPECT_EQ(refused.location, "");
  expect_refused(refused, 403, "no listener at the callback port");

  ASSERT_EQ(::listen(desktop.get(), 8), 0);
  const ServiceAnswer confirmed = testing::confirm(service_.port(), key);
  EXPECT_EQ(confirmed.status, 303) << "the refusal used up the sign-in: " << confirmed.body;
  EXPECT_EQ(confirmed.location.rfind(callback + "?handoff=", 0), 0u) << confirmed.location;
}

struct RawAnswer {
  std::string status_line;
  std::string text;
};

// One request as written, with the head lines given.
RawAnswer raw_request(int port, const std::string& request_line, const std::vector<std::string>& head,
                      const std::string& body = "") {
  std::string request = request_line + "\r\nConnection: close\r\n";
  for (const auto& line : head) request += line + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const auto reply = testing::exchange_raw(port, request + "\r\n" + body, /*stay_open=*/true);
  if (!reply) return {};
  return {reply->substr(0, reply->find("\r\n")), *reply};
}

// DNS rebinding: a web page whose name now resolves to 127.0.0.1 reaches the
// service as its own origin. The browser still sends that name, and the
// page's origin with a form it posts.
TEST_F(LoginService, OnlyTheServicesOwnNamesReachItsPages) {
  ASSERT_TRUE(service_.started());
  const int port = service_.port();
  const std::string own = "Host: 127.0.0.1:" + std::to_string(port);
  DesktopLogin login;
  const std::string target = testing::sign_in_start(login.state, callback_, login.challenge());
  const std::string start = "GET " + target + " HTTP/1.1";
  const struct {
    const char* what;
    std::vector<std::string> head;
    const char* status;
  } pages[] = {
      {"a rebound name", {"Host: rebound.example:" + std::to_string(port)}, "HTTP/1.1 421"},
      {"the address without the port", {"Host: 127.0.0.1"}, "HTTP/1.1 421"},
      {"another port", {"Host: 127.0.0.1:" + std::to_string(port + 1)}, "HTTP/1.1 421"},
      {"two names", {own, "Host: rebound.example"}, "HTTP/1.1 421"},
      // The page is served under one origin, the one its form is trusted from.
      {"localhost", {"Host: localhost:" + std::to_string(port)}, "HTTP/1.1 303"},
      {"LOCALHOST", {"Host: LOCALHOST:" + std::to_string(port)}, "HTTP/1.1 303"},
      {"the address", {own}, "HTTP/1.1 200"},
  };
  for (const auto& page : pages) {
    const RawAnswer answer = raw_request(port, start, page.head);
    EXPECT_EQ(answer.status_line.rfind(page.status, 0), 0u) << page.what << ": " << answer.status_line;
    if (std::string(page.status) != "HTTP/1.1 200") {
      EXPECT_EQ(answer.text.find(local_user_name()), std::string::npos) << page.what << " reads the account";
    }
    if (std::string(page.status) == "HTTP/1.1 303") {
      EXPECT_NE(answer.text.find("\r\nLocation: http://127.0.0.1:" + std::to_string(port) + target + "\r\n"),
                std::string::npos)
          << page.what << ": " << answer.text;
    }
  }
  const std::string refresh_body = to_json_text(json{{"refresh_token", open_session()}});
  EXPECT_EQ(raw_request(port, "POST /desktop/session/refresh HTTP/1.1",
                        {"Host: rebound.example:" + std::to_string(port), "Content-Type: application/json"},
                        refresh_body).status_line.rfind("HTTP/1.1 421", 0), 0u);

  // The confirmation: a rebound name does not use up the sign-in. Another
  // site's form (with its own origin, or "null" from a page served with
  // no-referrer) confirms nothing, and the waiting desktop hears why at once.
  const auto waiting_key = [&] {
    return testing::confirmation_key(
        testing::service_get(port, testing::sign_in_start(login.state, callback_, login.challenge())).body);
  };
  const std::string form_type = "Content-Type: application/x-www-form-urlencoded";
  const std::string refused = "Location: " + callback_ + "?error=" + percent_encode_strict("access_denied") +
                              "&error_description=" + percent_encode_strict("the confirmation comes from another site") +
                              "&state=" + percent_encode_strict(login.state) + "\r\n";
  const struct {
    const char* what;
    std::vector<std::string> head;
    const char* status;
    std::string location;  // empty: none
    bool sign_in_kept;
  } confirmations[] = {
      {"a rebound name", {"Host: rebound.example:" + std::to_string(port), form_type}, "HTTP/1.1 421", "", true},
      {"another site's form", {own, form_type, "Origin: http://elsewhere.example"}, "HTTP/1.1 303", refused, false},
      {"another loopback port's form", {own, form_type, "Origin: http://127.0.0.1:" + std::to_string(port + 1)},
       "HTTP/1.1 303", refused, false},
      // Another user can serve localhost on [::1] at the service's port.
      {"a form of localhost", {own, form_type, "Origin: http://localhost:" + std::to_string(port)}, "HTTP/1.1 303",
       refused, false},
      {"an opaque origin", {own, form_type, "Origin: null"}, "HTTP/1.1 303", refused, false},
      {"two origins", {own, form_type, "Origin: http://127.0.0.1:" + std::to_string(port), "Origin: null"},
       "HTTP/1.1 303", refused, false},
      {"our page's form", {own, form_type, "Origin: http://127.0.0.1:" + std::to_string(port)}, "HTTP/1.1 303",
       "Location: " + callback_ + "?handoff=", false},
  };
  for (const auto& c : confirmations) {
    const std::string key = waiting_key();
    ASSERT_FALSE(key.empty());
    const RawAnswer answer =
        raw_request(port, "POST /desktop/login/confirm HTTP/1.1", c.head, testing::confirmation_form(key));
    EXPECT_EQ(answer.status_line.rfind(c.status, 0), 0u) << c.what << ": " << answer.status_line;
    if (!c.location.empty()) {
      EXPECT_NE(answer.text.find(c.location), std::string::npos) << c.what << ": " << answer.text;
    }
    const bool handed_off = c.location.find("handoff=") != std::string::npos;
    EXPECT_EQ(answer.text.find("handoff=") != std::string::npos, handed_off) << c.what;
    EXPECT_EQ(testing::confirm(port, key).status, c.sign_in_kept ? 303 : 400) << c.what;
  }
}

TEST_F(LoginService, KeepsOnlyDigestsInAPrivateFileAndLogsNoSecret) {
  ASSERT_TRUE(service_.started());
  DesktopLogin login;
  const Handoff h = sign_in(login);
  const json answer = body_json(exchange(login.verifier, h.handoff, login.state));
  const std::string token = answer.value("refresh_token", "");
  ASSERT_FALSE(token.empty());
  const std::string rotated = body_json(refresh(token)).value("refresh_token", "");
  ASSERT_FALSE(rotated.empty());

  struct stat st {};
  ASSERT_EQ(::stat(service_.state_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto path = service_.database_path().string() + suffix;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    const std::string bytes = testing::read_file(path);
    for (const auto& secret : {token, rotated, h.handoff, login.state, login.verifier}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << path << " holds a secret";
    }
  }
  const std::string stored = testing::stored_sessions(service_.database_path());
  EXPECT_NE(stored.find(login_service::token_digest(rotated)), std::string::npos);

  const std::string log = service_.log();
  EXPECT_NE(log.find("POST /desktop/session/exchange 200"), std::string::npos) << log;
  const std::string challenge = login.challenge();
  for (const auto& secret : {token, rotated, h.handoff, login.state, login.verifier, challenge}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds a secret";
    EXPECT_EQ(log.find(percent_encode_strict(secret)), std::string::npos) << "the log holds a secret";
  }
}

// A connection to the service that this test drives byte by byte; -1 when
// it cannot connect.
int connect_to_service(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs `body` as the other user on a thread of its own; `ready` becomes
// readable once the body has written to its end.
class OtherUserRun {
 public:
  explicit OtherUserRun(std::function<int(int ready_fd)> body) {
    if (::pipe(ready_) != 0) ready_[0] = ready_[1] = -1;
    thread_ = std::thread([this, body = std::move(body)] {
      code_ = testing::run_as_other_user([&] { return body(ready_[1]); });
      done_ = true;
    });
  }
  ~OtherUserRun() {
    if (thread_.joinable()) thread_.join();
    for (const int fd : ready_) ::close(fd);
  }
  // Waits for the body's ready byte; false when it ended without one.
  bool wait_ready() {
    return testing::eventually([&] {
      pollfd p{ready_[0], POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        char byte;
        return ::read(ready_[0], &byte, 1) == 1;
      }
      return done_.load();
    }) && !done_;
  }
  int join() {
    thread_.join();
    return code_;
  }

 private:
  int ready_[2] = {-1, -1};
  std::atomic<bool> done_ = false;
  int code_ = -1;
  std::thread thread_;
};

// Another user's slow clients (a header line now and then, never the end of
// the head), more of them than the service has workers, must not hold up
// the person's sign-in, and each is cut off in bounded time.
TEST_F(LoginService, SlowClientsOfAnotherUserDoNotHoldUpThePersonsSignIn) {
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(service_.started());
  const int port = service_.port();
  constexpr int kSlowClients = 24;
  OtherUserRun slow([port](int ready_fd) {
    std::vector<int> open;
    const std::string first = "GET /desktop/login/start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (int i = 0; i < kSlowClients; ++i) {
      const int fd = connect_to_service(port);
      if (fd < 0) return 2;
      (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
      open.push_back(fd);
    }
    if (::write(ready_fd, "r", 1) != 1) return 2;
    // A line a second, below any per-read time-out, until the service has
    // closed every connection; a minute of it is a service that never does.
    for (int round = 0; round < 60 && !open.empty(); ++round) {
      std::vector<pollfd> polls;
      for (const int fd : open) polls.push_back({fd, POLLIN, 0});
      (void)::poll(polls.data(), polls.size(), 1000);
      std::vector<int> still;
      for (const auto& p : polls) {
        char byte;
        const bool closed = (p.revents & (POLLIN | POLLHUP | POLLERR)) && ::recv(p.fd, &byte, 1, MSG_DONTWAIT) <= 0;
        if (closed || ::send(p.fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) != 11) {
          ::close(p.fd);
        } else {
          still.push_back(p.fd);
        }
      }
      open = std::move(still);
    }
    return open.empty() ? 0 : 1;
  });
  ASSERT_TRUE(slow.wait_ready());

  // Every slow connection was made before the person's first request.
  DesktopLogin login;
  const Handoff h = sign_in(login);
  const ServiceAnswer session = exchange(login.verifier, h.handoff, login.state);
  EXPECT_EQ(session.status, 200) << "the person's sign-in waited for another user's slow clients";
  EXPECT_EQ(slow.join(), 0) << "slow connections were kept open";
}

// A request head of endless lines, or one endless line, is refused once it
// passes its bound (each held in memory otherwise); the service goes on.
TEST_F(LoginService, AnEndlessRequestHeadIsRefused) {
  ASSERT_TRUE(service_.started());
  DesktopLogin login;
  const std::string start = "GET " + testing::sign_in_start(login.state, callback_, login.challenge()) +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service_.port()) +
                            "\r\nConnection: close\r\n";
  std::string short_lines;
  for (int i = 0; i < 3000; ++i) short_lines += "A:1\r\n";  // fewer bytes than the byte bound
  const struct {
    const char* what;
    std::string head;
  } cases[] = {{"many short lines", short_lines},
               {"one long line", "X-Long: " + std::string(40000, 'x') + "\r\n"},
               // A lone LF does not end the head for the HTTP library, which reads on.
               {"many lines after a bare LF line", "\n" + short_lines}};
  for (const auto& c : cases) {
    const auto reply = testing::exchange_raw(service_.port(), start + c.head + "\r\n");
    ASSERT_TRUE(reply.has_value()) << c.what;
    EXPECT_EQ(reply->rfind("HTTP/1.1 431", 0), 0u) << c.what << ": " << reply->substr(0, 200);
  }
  EXPECT_EQ(testing::service_get(service_.port(), testing::sign_in_start(login.state, callback_, login.challenge()))
                .status,
            200);
}

// A request that the test never finishes: the status line of its answer and
// how long the answer took.
struct TimedAnswer {
  std::string status_line;
  std::chrono::steady_clock::duration took;
};
TimedAnswer answer_to_unfinished(int port, const std::string& request) {
  const auto begun = std::chrono::steady_clock::now();
  const auto reply = testing::exchange_raw(port, request, /*stay_open=*/true);
  return {reply ? reply->substr(0, reply->find("\r\n")) : "", std::chrono::steady_clock::now() - begun};
}

// Every body is bounded by the service's own reader, whatever its framing.
// One it does not take is refused from the head, while the client is still
// sending it (the requests here never end): not at the read deadline, after
// the library has read all it was sent.
TEST_F(LoginService, ABodyOutsideItsBoundIsRefusedBeforeItIsRead) {
  ASSERT_TRUE(service_.started());
  const std::string head = "POST /desktop/session/refresh HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(service_.port()) + "\r\nContent-Type: application/json\r\n";
  const std::string endless(64 * 1024, 'x');
  // A body the route would take: only the framing refuses it.
  const std::string token = open_session();
  const std::string accepted = to_json_text(json{{"refresh_token", token}});
  const std::string length = "Content-Length: " + std::to_string(accepted.size()) + "\r\n";
  const struct {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"a chunked body", head + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + endless, "HTTP/1.1 411"},
      {"a length over the bound", head + "Content-Length: 1073741824\r\n\r\n" + endless, "HTTP/1.1 413"},
      {"a length of many digits", head + "Content-Length: 000099999999999999999999\r\n\r\n" + endless,
       "HTTP/1.1 413"},
      {"a negative length", head + "Content-Length: -1\r\n\r\n" + endless, "HTTP/1.1 400"},
      {"a length that is no number", head + "Content-Length: 12x\r\n\r\n" + endless, "HTTP/1.1 400"},
      {"two lengths", head + length + length + "\r\n" + accepted + endless, "HTTP/1.1 400"},
      // Without a length a request has no body: what follows is not read.
      {"no length", head + "\r\n" + endless, "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    const TimedAnswer answer = answer_to_unfinished(service_.port(), c.request);
    EXPECT_EQ(answer.status_line.rfind(c.status, 0), 0u) << c.what << ": " << answer.status_line;
    EXPECT_LT(answer.took, login_service::kRequestReadTime) << c.what << " was answered only at the read deadline";
  }
  EXPECT_EQ(refresh(token).status, 200) << "a refused request used the token, or the service did not go on";
}

// Bodies of zeros in the codings HTTP clients send: a few hundred or
// thousand bytes on the wire that inflate far past the body bound.
std::string brotli_zeros(size_t inflated) {
  BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, 5);
  BrotliEncoderSetParameter(encoder, BROTLI_PARAM_LGWIN, 24);
  const std::vector<uint8_t> zeros(1 << 20, 0);
  std::string out;
  uint8_t buffer[1 << 16];
  for (size_t fed = 0; !BrotliEncoderIsFinished(encoder);) {
    const bool last = fed >= inflated;
    size_t in_left = last ? 0 : zeros.size();
    const uint8_t* in = zeros.data();
    fed += in_left;
    do {
      size_t out_left = sizeof buffer;
      uint8_t* next = buffer;
      BrotliEncoderCompressStream(encoder, last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS, &in_left, &in,
                                  &out_left, &next, nullptr);
      out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - out_left);
    } while (in_left > 0 || BrotliEncoderHasMoreOutput(encoder));
  }
  BrotliEncoderDestroyInstance(encoder);
  return out;
}

// zlib's deflate of zeros; `window_bits` 31 writes gzip, 15 the zlib format.
std::string zlib_zeros(size_t inflated, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> zeros(inflated, 0);
  std::string out(deflateBound(&z, inflated), '\0');
  z.next_in = zeros.data();
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<unsigned char*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The HTTP library inflates an encoded body into memory; the service's
// bound counts only the bytes on the wire. So encoded bodies are refused
// from the head, on every path, from the person and from another user alike,
// and the service's memory shows none was inflated.
TEST_F(LoginService, AnEncodedBodyIsRefusedFromItsHeadWithoutBeingInflated) {
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(service_.started());
  const int port = service_.port();
  constexpr size_t kInflated = size_t{1} << 30;
  const struct {
    const char* coding;
    std::string body;
  } bodies[] = {{"br", brotli_zeros(kInflated)},
                {"gzip", zlib_zeros(15 << 20, 31)},
                {"deflate", zlib_zeros(15 << 20, 15)}};
  for (const auto& b : bodies) ASSERT_LE(b.body.size(), login_service::kMaxBodyBytes) << b.coding;
  const size_t before = testing::peak_resident_bytes(service_.pid());
  ASSERT_GT(before, 0u);
  // Only the Brotli body inflates past the bound, twice over; the service's
  // own growth on a loaded machine (its threads, the allocator's caches) has
  // reached some 65 MB, many times below it.
  constexpr size_t kGrowth = kInflated / 2;
  for (const bool other_user : {true, false}) {
    for (const char* path : {"/x", "/desktop/session/refresh", "/desktop/session/exchange", "/desktop/login/confirm"}) {
      for (const auto& b : bodies) {
        const std::string what = std::string(other_user ? "another user's " : "the person's ") + b.coding + " " + path;
        const std::string request = std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(port) + "\r\nContent-Type: application/json\r\nContent-Encoding: " +
                                    b.coding + "\r\nContent-Length: " + std::to_string(b.body.size()) + "\r\n\r\n" +
                                    b.body;
        const auto status_of = [&] {
          const auto reply = testing::exchange_raw(port, request, /*stay_open=*/true);
          return reply ? reply->substr(0, reply->find("\r\n")) : std::string();
        };
        if (other_user) {
          EXPECT_EQ(testing::run_as_other_user([&] { return status_of().rfind("HTTP/1.1 415", 0) == 0 ? 0 : 1; }), 0)
              << what << " was not refused 415";
        } else {
          const std::string status = status_of();
          EXPECT_EQ(status.rfind("HTTP/1.1 415", 0), 0u) << what << ": " << status;
        }
        // One inflated body is enough to show the fault; more would only load the machine.
        ASSERT_LT(testing::peak_resident_bytes(service_.pid()), before + kGrowth) << what << " was inflated";
      }
    }
  }
  EXPECT_EQ(refresh(open_session()).status, 200) << "the service did not go on";
}

// Another local user's connection to the confirmation or a session route is
// refused from its head, before its body is read.
TEST_F(LoginService, AnotherUsersSessionRequestIsRefusedBeforeItsBodyIsRead) {
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(service_.started());
  const int port = service_.port();
  for (const char* path :
       {"/desktop/session/exchange", "/desktop/session/refresh", "/desktop/session/revoke", "/desktop/login/confirm"}) {
    // 1: refused, but not with 403; 2: refused only at the read deadline.
    const int outcome = testing::run_as_other_user([&] {
      const TimedAnswer answer = answer_to_unfinished(
          port, std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nContent-Length: 16000\r\n\r\n{");
      if (answer.status_line.rfind("HTTP/1.1 403", 0) != 0) return 1;
      return answer.took < login_service::kRequestReadTime ? 0 : 2;
    });
    EXPECT_EQ(outcome, 0) << path;
  }
}

// Another user can start sign-ins by the thousand, naming any forwarded
// address and any callback port: a start keeps nothing, so none of them is
// refused, the person's waiting sign-in still confirms and the person's next
// start is served.
TEST_F(LoginService, AnotherUsersStartsLeaveThePersonsSignInsServed) {
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(service_.started());
  DesktopLogin login;
  const std::string key = testing::confirmation_key(
      testing::service_get(service_.port(), testing::sign_in_start(login.state, callback_, login.challenge())).body);
  ASSERT_FALSE(key.empty());
  const int port = service_.port();
  constexpr int kStarts = 1000;
  const int started = testing::run_as_other_user([&] {
    int pages = 0;
    for (int i = 0; i < kStarts; ++i) {
      const std::string callback = "http://127.0.0.1:" + std::to_string(1024 + i) + "/callback";
      const std::string start = "GET " + testing::sign_in_start(random_url_token("state"), callback, login.challenge()) +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nX-Forwarded-For: 198.51.100." + std::to_string(i % 250) +
                                "\r\nX-Forwarded-Port: " + std::to_string(2000 + i) + "\r\nConnection: close\r\n\r\n";
      const auto reply = testing::exchange_raw(port, start, /*stay_open=*/true);
      if (reply && reply->rfind("HTTP/1.1 200", 0) == 0) ++pages;
    }
    return pages == kStarts ? 0 : 1;
  });
  EXPECT_EQ(started, 0) << "some of the other user's starts were refused";
  EXPECT_EQ(testing::confirm(service_.port(), key).status, 303) << "the person's waiting sign-in was pushed out";
  DesktopLogin next;
  const Handoff h = sign_in(next);
  EXPECT_EQ(exchange(next.verifier, h.handoff, next.state).status, 200) << "the person's next sign-in was not served";
}

// What a start carries comes back only from a value this process made for
// the same purpose, unchanged and not yet ended.
TEST(SignedSignIn, OnlyAnUnchangedLiveValueOfThisProcessOpens) {
  const login_service::SignInSigner signer;
  login_service::DesktopLoginRequest request;
  request.state = "state.with.dots~and_more-1";
  request.callback_port = 5999;
  request.redirect_uri = "http://127.0.0.1:5999/callback";
  request.code_challenge = pkce_challenge("verifier-x");
  const int64_t now = 1'800'000'000;
  const auto sign_in = login_service::new_sign_in(request, now);
  const std::string value = signer.sign("confirm", sign_in);
  EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
            std::string::npos)
      << value;

  const auto opened = signer.open("confirm", value, now + login_service::kSignInSeconds);
  ASSERT_TRUE(opened.has_value()) << "a value in its last second";
  EXPECT_EQ(opened->id, sign_in.id);
  EXPECT_EQ(opened->expires_at, now + login_service::kSignInSeconds);
  EXPECT_EQ(opened->request.state, request.state);
  EXPECT_EQ(opened->request.callback_port, request.callback_port);
  EXPECT_EQ(opened->request.redirect_uri, request.redirect_uri);
  EXPECT_EQ(opened->request.code_challenge, request.code_challenge);

  const std::string body = value.substr(value.find('.') + 1);
  const auto changed = [&](size_t at) {
    std::string v = value;
    v[at] = v[at] == 'A' ? 'B' : 'A';
    return v;
  };
  const struct {
    const char* what;
    std::string value;
    std::string purpose = "confirm";
    int64_t at = 1'800'000'000;
  } refused[] = {
      {"an ended value", value, "confirm", now + login_service::kSignInSeconds + 1},
      {"another purpose", value, "provider"},
      {"another process's value", login_service::SignInSigner().sign("confirm", sign_in)},
      {"a changed signature", changed(std::string("confirm-").size())},
      {"a changed id", changed(value.find('.') + 1)},
      {"a later end", value.substr(0, value.find('.') + 1) + sign_in.id + "." +
                          std::to_string(sign_in.expires_at + 3600) + body.substr(body.find('.', sign_in.id.size() + 1))},
      {"another callback port", std::regex_replace(value, std::regex("\\.5999\\."), ".6000.")},
      {"another state", value + "x"},
      {"the value cut", value.substr(0, value.size() / 2)},
      {"no value", ""},
  };
  for (const auto& r : refused) EXPECT_FALSE(signer.open(r.purpose, r.value, r.at).has_value()) << r.what;

  // The provider's secrets of a start are made again from its value alone,
  // differ from every other start's, and are never in the value.
  const std::string verifier = signer.secret_of("verifier", *opened);
  EXPECT_EQ(verifier, signer.secret_of("verifier", sign_in));
  EXPECT_TRUE(std::regex_match(verifier, std::regex("verifier-[A-Za-z0-9_-]{43}"))) << verifier;
  EXPECT_NE(verifier, signer.secret_of("verifier", login_service::new_sign_in(request, now)));
  EXPECT_NE(verifier, login_service::SignInSigner().secret_of("verifier", sign_in));
  EXPECT_NE(signer.secret_of("nonce", sign_in).substr(6), verifier.substr(9));
  EXPECT_EQ(value.find(verifier.substr(9)), std::string::npos);

  // A start is answered once.
  login_service::UsedSignIns used;
  EXPECT_TRUE(used.use(sign_in, now));
  EXPECT_FALSE(used.use(*opened, now));
  EXPECT_TRUE(used.use(login_service::new_sign_in(request, now), now));
}

// Under `make run` the log reaches the person's terminal: a request path
// must not be able to retitle it, clear it, ring it or start a command.
TEST_F(LoginService, TheLogShowsControlBytesOfARequestEscaped) {
  ASSERT_TRUE(service_.started());
  EXPECT_EQ(testing::service_get(service_.port(), "/desktop/%1B]0;owned%07%1B[2J%C2%9B31m%7F%09end").status, 404);
  std::string log;
  ASSERT_TRUE(testing::eventually([&] {
    log = service_.log();
    return log.find("end 404") != std::string::npos;
  })) << log;
  for (const char* control : {"\x1b", "\x07", "\xc2\x9b", "\x7f", "\t"}) {
    EXPECT_EQ(log.find(control), std::string::npos) << "a raw control byte reached the log: " << log;
  }
  EXPECT_NE(log.find("GET /desktop/\\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b31m\\x7f\\x09end 404"), std::string::npos) << log;
}

TEST(LoginServiceCommandLine, HelpPrintsTheUsageAndSucceeds) {
  const struct {
    std::vector<std::string> args;
    bool success;
  } cases[] = {{{"--help"}, true}, {{"--port", "0", "--help"}, true}, {{"--bogus"}, false}, {{"--port"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    SpawnOptions options;
    options.program = YELT_LOGIN_SERVICE_BIN;
    options.args = c.args;
    auto run = run_and_capture(options, std::chrono::seconds(60));
    ASSERT_TRUE(run.ok()) << run.error();
    if (c.success) {
      EXPECT_TRUE(run->status.success());
      EXPECT_EQ(run->stdout_text.rfind("usage: yelt-login-service ", 0), 0u) << run->stdout_text;
      EXPECT_EQ(run->stderr_text, "");
    } else {
      EXPECT_EQ(run->status.code, std::optional<int>(2));
      EXPECT_NE(run->stderr_text.find("usage: yelt-login-service "), std::string::npos) << run->stderr_text;
    }
  }
}

TEST_F(LoginService, SessionsOutliveARestartAndExpiredOnesAreSweptAtStart) {
  ASSERT_TRUE(service_.started());
  const std::string live = open_session();
  const std::string old = open_session();
  testing::run_sql(service_.database_path(),
                   "UPDATE sessions SET expires_at=1 WHERE refresh_token_sha256='" + login_service::token_digest(old) + "'");
  EXPECT_TRUE(service_.stop().success());

  LoginServiceProcess again({}, service_.state_dir());
  ASSERT_TRUE(again.started());
  const std::string stored = testing::stored_sessions(again.database_path());
  EXPECT_EQ(stored.find(login_service::token_digest(old)), std::string::npos) << "the expired session was kept";
  EXPECT_EQ(testing::service_post(again.port(), "/desktop/session/refresh",
                                  to_json_text(json{{"refresh_token", live}})).status,
            200);
}

}  // namespace
}  // namespace yelt
