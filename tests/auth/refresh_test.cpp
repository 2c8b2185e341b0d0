// Renewing the session against the fake login service, with the real keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "auth/auth_state.h"
#include "auth/fake_login_service.h"
#include "auth/logout.h"
#include "auth/persisted_session.h"
#include "auth/session_refresh.h"
#include "auth/sign_in_check.h"
#include "auth/auth_test_support.h"
#include "common/clock.h"
#include "common/json_io.h"

namespace yelt {
namespace {

using testing::FakeReply;

// Fixed wall-clock time shared by the fixed clock and every expiry the tests set.
constexpr int64_t kNow = 1'800'000'000;

class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with no stored session, so it can check whether a refresh wrote one.
    ASSERT_TRUE(delete_persisted_session().ok());
    // The trailing "/" must not double the one before the path.
    state_ = std::make_shared<AuthState>(service_.base_url() + "//");
    // Tells the fake to accept token_; issued_refresh_tokens later lists it first and then each
    // renewed token.
    service_.accept_refresh_token(token_);
    **state_->subject_id.lock() = "old-sub";
    **state_->username.lock() = "old-user";
    **state_->expires_at.lock() = kNow + 30;
    **state_->refresh_token.lock() = token_;
  }
  void TearDown() override {
    EXPECT_TRUE(service_.violations().empty()) << ::testing::PrintToString(service_.violations());
    (void)delete_persisted_session();
  }

  // Copies the value while the guard is alive; the guard is released at the end of the return
  // statement.
  std::optional<std::string> field(PoisonLock<std::optional<std::string>>& f) { return **f.lock(); }

  testing::FakeLoginService service_;
  std::shared_ptr<AuthState> state_;
  const std::string token_ = "rt-held-by-the-host";
  FixedClockForTesting clock_{kNow};
};

TEST_F(Refresh, RenewsADueSessionAndStoresItFirst) {
  **state_->expires_at.lock() = kNow + 60;  // exactly 60 s left counts as due
  // A fixed monotonic clock; the failure set 90 s before it is older than the 60 s window in which
  // a failure would be repeated, so it does not block the request.
  FixedMonotonicClockForTesting mono;
  **state_->refresh_failure.lock() = RefreshFailure{monotonic_now() - std::chrono::seconds(90), "old failure"};

  ASSERT_TRUE(refresh_session(*state_).ok());
  const auto sent = service_.requests("/desktop/session/refresh");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].body == R"({"refresh_token":")" + token_ + "\"}");
  // The last issued token is the one this refresh received.
  const std::string new_token = service_.issued_refresh_tokens().back();

  EXPECT_EQ(field(state_->subject_id), "user-42");
  EXPECT_EQ(field(state_->username), "li.lei");
  EXPECT_EQ(field(state_->display_name), "李雷");
  EXPECT_EQ(field(state_->email), "li.lei@example.com");
  // The fake's default answer gives one hour: kNow + 3600.
  EXPECT_EQ(**state_->expires_at.lock(), kNow + 3600);
  EXPECT_TRUE(field(state_->refresh_token) == new_token);
  EXPECT_FALSE((**state_->refresh_failure.lock()).has_value());

  auto stored = load_persisted_session();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->subject_id, "user-42");
  EXPECT_EQ(stored->expires_at, kNow + 3600);
  EXPECT_TRUE(stored->refresh_token == new_token);
  EXPECT_EQ(stored->display_name, "李雷");

  auto subject = require_login(*state_);
  ASSERT_TRUE(subject.ok());
  EXPECT_EQ(*subject, "user-42");
  // require_login sends no second request because the renewed session now has 3600 s left.
  EXPECT_EQ(service_.count("/desktop/session/refresh"), 1u);
}

TEST_F(Refresh, AnAnswerWithoutATokenKeepsTheOneThatWasSent) {
  // The answer has a subject and expires_in of 30 but no refresh token.
  service_.set_session(json{{"subject_id", "s2"}, {"expires_in", 30}}, false);
  ASSERT_TRUE(refresh_session(*state_).ok());
  EXPECT_TRUE(field(state_->refresh_token) == token_);
  EXPECT_FALSE(field(state_->username).has_value());  // absent values clear the fields
  // An expires_in of 30 is stored as kNow + 60, not kNow + 30.
  EXPECT_EQ(**state_->expires_at.lock(), kNow + 60);
  auto stored = load_persisted_session();
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->refresh_token == token_);
}

TEST_F(Refresh, AFailureIsRepeatedWithoutARequestForFiftyNineSeconds) {
  FixedMonotonicClockForTesting mono;
  // A failing service, not a refused token: the token is kept for the retry.
  service_.set_refresh_reply(FakeReply{503, std::string("{}")});
  const std::string rejected = "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (503 Service Unavailable)";
  // require_login refreshes the due session and returns the refresh error, which carries its code
  // prefix and the HTTP status with its reason phrase.
  EXPECT_EQ(require_login(*state_).error(), rejected);
  // Still signed in until the session actually ends.
  EXPECT_TRUE(auth_status_snapshot(*state_).authenticated);
  EXPECT_EQ(field(state_->subject_id), "old-sub");

  service_.set_refresh_reply(FakeReply{});  // the service would now answer well
  // At 59.999 s the remembered failure is returned as it is, and the count shows no second
  // request.
  mono.advance(std::chrono::milliseconds(59'999));
  EXPECT_EQ(refresh_session(*state_).error(), rejected);
  EXPECT_EQ(service_.count("/desktop/session/refresh"), 1u);

  // At exactly 60 s the remembered failure no longer applies, so a request goes out, succeeds and
  // clears it.
  mono.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(refresh_session(*state_).ok());
  EXPECT_EQ(service_.count("/desktop/session/refresh"), 2u);
  EXPECT_FALSE((**state_->refresh_failure.lock()).has_value());
}

TEST_F(Refresh, ANewFailureReplacesAStaleOneWithANewTime) {
  FixedMonotonicClockForTesting mono;
  // The first failure is remembered at time 0; after 60 s it is stale, so the 403 request goes
  // out.
  service_.set_refresh_reply(FakeReply{500, std::string("{}")});
  EXPECT_FALSE(refresh_session(*state_).ok());
  mono.advance(std::chrono::seconds(60));
  service_.set_refresh_reply(FakeReply{403, std::string("{}")});
  const std::string forbidden = "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (403 Forbidden)";
  EXPECT_EQ(refresh_session(*state_).error(), forbidden);
  mono.advance(std::chrono::seconds(30));
  // Thirty seconds after the 403, its text is repeated without a request: the remembered time was
  // reset by the second failure.
  EXPECT_EQ(refresh_session(*state_).error(), forbidden);
  EXPECT_EQ(service_.count("/desktop/session/refresh"), 2u);
}

// One failing reply of the service and the error text it must produce.
struct FailureCase {
  const char* name;
  FakeReply reply;
  std::string expected;  // a whole text, or a prefix ending in ": "
};

// Runs the Refresh fixture once for each FailureCase.
class RefreshFailures : public Refresh, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RefreshFailures, NameTheirCauseAndLeaveTheSessionAlone) {
  service_.set_refresh_reply(GetParam().reply);
  auto refreshed = refresh_session(*state_);
  ASSERT_FALSE(refreshed.ok());
  const std::string& expected = GetParam().expected;
  // A prefix case: the error must start with the prefix and carry some detail after it; the size
  // check keeps substr in range.
  if (expected.size() > 2 && expected.substr(expected.size() - 2) == ": ") {
    EXPECT_EQ(refreshed.error().rfind(expected, 0), 0u) << refreshed.error();
    EXPECT_GT(refreshed.error().size(), expected.size());
  } else {
    EXPECT_EQ(refreshed.error(), expected);
  }
  // The held token must never leak into the error text.
  EXPECT_EQ(refreshed.error().find(token_), std::string::npos);
  EXPECT_EQ(field(state_->subject_id), "old-sub");
  EXPECT_TRUE(field(state_->refresh_token) == token_);
  // The failed refresh wrote no keyring record, since SetUp removed any stored one.
  EXPECT_FALSE(load_persisted_session().has_value());
  const auto remembered = **state_->refresh_failure.lock();
  ASSERT_TRUE(remembered.has_value());
  // The failure is remembered with the same text it returned.
  EXPECT_EQ(remembered->text, refreshed.error());
}

// The cases cover an unknown status, a redirect that is not followed, a JSON answer without a
// usable subject, unparsable bodies (one with a cut token fragment), an empty 204 and a cut
// connection; the lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshFailures,
    ::testing::Values(
        FailureCase{"unknown_status", FakeReply{599, std::string("{}")},
                    "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (599 <unknown status code>)"},
        FailureCase{"redirect_not_followed", FakeReply{302, std::string("{}")}, "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (302 Found)"},
        FailureCase{"empty_array", FakeReply{200, std::string("[]")}, "AUTH_SESSION_EXPIRED: 会话续期缺少用户标识"},
        FailureCase{"empty_subject", FakeReply{200, std::string(R"({"subject_id":""})")},
                    "AUTH_SESSION_EXPIRED: 会话续期缺少用户标识"},
        FailureCase{"not_json", FakeReply{200, std::string(R"({"refresh_token":"rt-leak)")},
                    "AUTH_CALLBACK_INVALID: 会话续期响应无效: "},
        FailureCase{"empty_body", FakeReply{204, std::string("")}, "AUTH_CALLBACK_INVALID: 会话续期响应无效: "},
        FailureCase{"cut_body", FakeReply{200, std::nullopt, 0, true}, "AUTH_CALLBACK_INVALID: 会话续期响应无效: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Refresh, AnUnreachableServiceIsUnavailable) {
  service_.stop();
  auto refreshed = refresh_session(*state_);
  ASSERT_FALSE(refreshed.ok());
  // A stopped service gives the unavailable code with some detail after the prefix.
  EXPECT_EQ(refreshed.error().rfind("AUTH_SERVICE_UNAVAILABLE: 会话续期服务不可用: ", 0), 0u) << refreshed.error();
  // require_login right after gives the same text, because the failure is remembered and no new
  // request goes out within the window.
  EXPECT_EQ(require_login(*state_).error(), refreshed.error());
}

// A session answer padded to the given length in bytes.
std::string answer_of_length(size_t length) {
  const std::string head = R"({"subject_id":"big","pad":")";
  const std::string tail = R"("})";
  // With a head of 27 bytes and a tail of 2, length must be at least 29; for 1048576 the padding
  // is 1048547 'x'.
  return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

TEST_F(Refresh, AnAnswerOfOneMebibyteIsReadAndALongerOneIsUnreadable) {
  service_.set_refresh_reply(FakeReply{200, answer_of_length(1024 * 1024)});
  ASSERT_TRUE(refresh_session(*state_).ok());
  EXPECT_EQ(field(state_->subject_id), "big");

  **state_->expires_at.lock() = kNow + 30;
  service_.set_refresh_reply(FakeReply{200, answer_of_length(1024 * 1024 + 1)});
  auto refreshed = refresh_session(*state_);
  ASSERT_FALSE(refreshed.ok());
  // One byte over 1 MiB is treated as an invalid answer, not read.
  EXPECT_EQ(refreshed.error().rfind("AUTH_CALLBACK_INVALID: 会话续期响应无效: ", 0), 0u) << refreshed.error();
}

TEST_F(Refresh, TheInvalidAnswerTextNeverQuotesTheBody) {
  service_.set_refresh_reply(FakeReply{200, std::string(R"({"refresh_token":"rt-leak)")});
  auto refreshed = refresh_session(*state_);
  EXPECT_EQ(refreshed.error().find("rt-leak"), std::string::npos);
}

// The fields are written in order after the record is saved, so a poisoned display_name leaves
// subject and username new, expires_at old and the keyring record stored.
TEST_F(Refresh, APoisonedFieldStopsTheWriteAfterTheRecordWasSaved) {
  state_->display_name.poison_for_testing();
  EXPECT_EQ(refresh_session(*state_).error(), "auth state lock poisoned");
  EXPECT_EQ(field(state_->subject_id), "user-42");
  EXPECT_EQ(field(state_->username), "li.lei");
  EXPECT_EQ(**state_->expires_at.lock(), kNow + 30);  // after the poisoned one: untouched
  EXPECT_TRUE(load_persisted_session().has_value());
  // The lock error is remembered as the refresh failure.
  EXPECT_EQ((**state_->refresh_failure.lock())->text, "auth state lock poisoned");
}

TEST_F(Refresh, ALogoutDuringTheRequestWins) {
  // The service answers the refresh only once the logout has finished.
  std::promise<void> logged_out;
  std::shared_future<void> gate = logged_out.get_future().share();
  FakeReply held;
  // The answer waits for the logout, at most 60 s, so a broken test cannot hang forever.
  held.before_answer = [gate] { gate.wait_for(std::chrono::seconds(60)); };
  service_.set_refresh_reply(held);
  Status refreshed;
  std::thread refresher([&] { refreshed = refresh_session(*state_); });
  // Waits until the refresh request is in flight before logging out.
  EXPECT_TRUE(testing::eventually([&] { return service_.count("/desktop/session/refresh") == 1; }));
  auto out = logout_session(*state_);
  logged_out.set_value();
  refresher.join();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_FALSE(out->authenticated);
  // The refresh reports success but its answer is dropped: every field stays cleared and nothing
  // is stored.
  EXPECT_TRUE(refreshed.ok());
  EXPECT_FALSE(field(state_->subject_id).has_value());
  EXPECT_FALSE(field(state_->refresh_token).has_value());
  EXPECT_FALSE((**state_->expires_at.lock()).has_value());
  EXPECT_FALSE(load_persisted_session().has_value());
  // With the session cleared, require_login asks for a login and does not refresh.
  EXPECT_EQ(require_login(*state_).error(), "AUTH_REQUIRED: 请先登录后再保存到本地");
}

std::vector<std::string> revoked_tokens(const testing::FakeLoginService& service) {
  std::vector<std::string> tokens;
  // Unparsable bodies are skipped, and a body without the key adds "".
  for (const auto& request : service.requests("/desktop/session/revoke")) {
    auto body = parse_json(request.body);
    if (body) tokens.push_back(body->value("refresh_token", ""));
  }
  return tokens;
}

bool holds(const std::vector<std::string>& tokens, const std::string& token) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

// Whichever way a logout and a refresh meet, every token the service issued
// before the logout is ended there: none stays valid for its 30 days.
TEST_F(Refresh, ALogoutBeforeTheRefreshAnswerLandsRevokesTheNewToken) {
  std::promise<void> logged_out;
  std::shared_future<void> gate = logged_out.get_future().share();
  FakeReply held;
  held.before_answer = [gate] { gate.wait_for(std::chrono::seconds(60)); };
  // The refresh answer is held until after the logout, so it lands on a session that has already
  // been cleared.
  service_.set_refresh_reply(held);
  std::thread refresher([&] { (void)refresh_session(*state_); });
  ASSERT_TRUE(testing::eventually([&] { return service_.count("/desktop/session/refresh") == 1; }));
  ASSERT_TRUE(logout_session(*state_).ok());
  logged_out.set_value();
  refresher.join();
  const auto issued = service_.issued_refresh_tokens();  // the held token, then the new one
  ASSERT_EQ(issued.size(), 2u);
  const auto revoked = revoked_tokens(service_);
  EXPECT_TRUE(holds(revoked, token_));
  // The dropped refresh must revoke the token it received itself, as the logout never saw it.
  EXPECT_TRUE(holds(revoked, issued.back())) << "the token issued to the dropped refresh was never revoked";
}

TEST_F(Refresh, ARefreshThatLandsWhileTheLogoutRevokesHasItsNewTokenRevokedToo) {
  std::promise<void> refreshed;
  std::shared_future<void> gate = refreshed.get_future().share();
  FakeReply held;
  held.before_answer = [gate] { gate.wait_for(std::chrono::seconds(60)); };
  // Here the revoke is held instead, so the refresh completes while the logout waits for the
  // service.
  service_.set_revoke_reply(held);
  // Starts as a failure so that a logout that never ran cannot pass.
  Result<AuthStatus> out = fail("not run");
  std::thread logout([&] { out = logout_session(*state_); });
  ASSERT_TRUE(testing::eventually([&] { return service_.count("/desktop/session/revoke") == 1; }));
  // The logout has sent the old token off; the refresh renews meanwhile.
  ASSERT_TRUE(refresh_session(*state_).ok());
  refreshed.set_value();
  logout.join();
  ASSERT_TRUE(out.ok()) << out.error();
  const auto issued = service_.issued_refresh_tokens();  // the held token, then the new one
  ASSERT_EQ(issued.size(), 2u);
  const auto revoked = revoked_tokens(service_);
  EXPECT_TRUE(holds(revoked, token_));
  EXPECT_TRUE(holds(revoked, issued.back())) << "the logout forgot the new token without revoking it";
  EXPECT_FALSE(field(state_->refresh_token).has_value());
  EXPECT_FALSE(load_persisted_session().has_value());
}

// A refresh that reads the token while a logout is still clearing the fields
// must not bring the session back once the logout is done.
TEST_F(Refresh, ARefreshStartedWhileALogoutClearsTheFieldsIsDropped) {
  // Holding the email lock stops the logout partway through clearing the fields.
  std::optional<PoisonLock<std::optional<std::string>>::Guard> held = state_->email.lock();
  ASSERT_TRUE(held.has_value());
  std::thread logout([&] { (void)logout_session(*state_); });
  // The logout has cleared the fields before `email` and now waits for it.
  EXPECT_TRUE(testing::eventually([&] { return !field(state_->username).has_value(); }));
  // The token is cleared after email, so the refresh started below can still read it.
  EXPECT_TRUE(field(state_->refresh_token).has_value());

  Status refreshed;
  std::thread refresher([&] { refreshed = refresh_session(*state_); });
  EXPECT_TRUE(testing::eventually([&] { return service_.count("/desktop/session/refresh") == 1; }));
  // Releasing the lock lets the logout finish while the refresh request is in flight.
  held.reset();
  logout.join();
  refresher.join();

  EXPECT_TRUE(refreshed.ok());
  EXPECT_FALSE(field(state_->subject_id).has_value());
  EXPECT_FALSE(field(state_->refresh_token).has_value());
  EXPECT_FALSE((**state_->expires_at.lock()).has_value());
  EXPECT_FALSE(load_persisted_session().has_value());
}

size_t callers_waiting(AuthState& state) {
  // The waiting count is read under the flight's own mutex.
  std::lock_guard lock(state.refresh_flight.mutex);
  return state.refresh_flight.waiting;
}

// The status poll, an export and the agent may ask at once: one request
// goes out, and every caller gets its answer. A second request would send a
// token the first one replaced, which the service takes for a stolen token.
TEST_F(Refresh, CallersAtOnceShareOneRequestAndItsAnswer) {
  constexpr size_t kCallers = 4;
  const struct {
    const char* name;
    FakeReply reply;
    std::string outcome;  // empty: success
  } cases[] = {{"renewed", FakeReply{}, ""},
               {"refused", FakeReply{401, std::string("{}")}, "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (401 Unauthorized)"},
               {"failed", FakeReply{503, std::string("{}")},
                "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (503 Service Unavailable)"}};
  // Each case runs the same race: a success, a refusal and a service failure must all be shared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp again restores a due session and the token after the previous case.
    SetUp();
    const size_t before = service_.count("/desktop/session/refresh");
    // The service answers once the other callers wait, or once a second
    // request has come.
    FakeReply held = c.reply;
    // Holds the answer until the three later callers wait on the first request, or until a second
    // request shows they did not; the count check below then fails instead of the test hanging.
    held.before_answer = [&] {
      EXPECT_TRUE(testing::eventually([&] {
        return callers_waiting(*state_) == kCallers - 1 || service_.count("/desktop/session/refresh") > before + 1;
      }));
    };
    service_.set_refresh_reply(held);
    std::vector<std::future<Status>> callers;
    for (size_t i = 0; i < kCallers; ++i) {
      callers.push_back(std::async(std::launch::async, [this] { return refresh_session(*state_); }));
      if (i == 0) {
        // The other callers start only once the first request has been sent, so they find it in
        // flight.
        ASSERT_TRUE(testing::eventually([&] { return service_.count("/desktop/session/refresh") > before; }));
      }
    }
    for (auto& caller : callers) {
      const Status outcome = caller.get();
      // Every caller must get the case's outcome, the empty string standing for success.
      EXPECT_EQ(outcome ? std::string() : outcome.error(), c.outcome);
    }
    EXPECT_EQ(service_.count("/desktop/session/refresh"), before + 1) << "the callers sent a request each";
    if (c.outcome.empty()) {
      EXPECT_TRUE(field(state_->refresh_token) == service_.issued_refresh_tokens().back());
      EXPECT_EQ(**state_->expires_at.lock(), kNow + 3600);
    }
    // Once all answers are handed out, no caller is left counted as waiting.
    EXPECT_EQ(callers_waiting(*state_), 0u);
  }
}

// A refusal of the token is said in the window at once, through the status
// it reads, while the session runs on to its end.
TEST_F(Refresh, ARefusalIsToldToTheWindowAtOnce) {
  service_.set_refresh_reply(FakeReply{401, std::string("{}")});
  const std::string refused = "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (401 Unauthorized)";
  EXPECT_EQ(refresh_session(*state_).error(), refused);
  // A 401 refusal is put into login_failure for the window at once, while the session stays signed
  // in until its expiry.
  EXPECT_EQ((**state_->login_failure.lock()).value_or(""), refused);
  EXPECT_TRUE(auth_status_snapshot(*state_).authenticated);

  // A failure of the service is no refusal of the token: nothing to tell.
  **state_->login_failure.lock() = std::nullopt;
  **state_->refresh_token.lock() = token_;
  **state_->refresh_failure.lock() = std::nullopt;
  service_.set_refresh_reply(FakeReply{503, std::string("{}")});
  EXPECT_FALSE(refresh_session(*state_).ok());
  // A 503 is a failure of the service, so login_failure stays empty.
  EXPECT_FALSE((**state_->login_failure.lock()).has_value());
}

}  // namespace
}  // namespace yelt
