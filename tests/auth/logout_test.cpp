// Signing out against the fake login service and the real keyring.
#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "auth/fake_login_service.h"
#include "auth/logout.h"
#include "auth/persisted_session.h"
#include "auth/sign_in_check.h"
#include "common/clock.h"

namespace yelt {
namespace {

using testing::FakeReply;

constexpr int64_t kNow = 1'800'000'000;

class Logout : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stored record carries the same subject, expiry and token as the fields set below, so a
    // test can check both the keyring and the in-memory state after logout.
    ASSERT_TRUE(save_persisted_session({"sub", kNow + 500, token_, std::string("u"), std::string("D"), std::string("e")})
                    .ok());
    // The trailing "/" on the base URL still has to yield a revoke request that the fake records
    // under "/desktop/session/revoke".
    state_ = std::make_shared<AuthState>(service_.base_url() + "/");
    **state_->subject_id.lock() = "sub";
    **state_->username.lock() = "u";
    **state_->display_name.lock() = "D";
    **state_->email.lock() = "e";
    **state_->expires_at.lock() = kNow + 500;
    **state_->refresh_token.lock() = token_;
    **state_->pending_login.lock() = PendingLogin{"state-x", "verifier-x", kNow + 100};
    **state_->refresh_failure.lock() = RefreshFailure{monotonic_now(), "remembered"};
  }
  void TearDown() override {
    // Any protocol breach the fake service noted fails the test, whatever the test itself checked.
    EXPECT_TRUE(service_.violations().empty()) << ::testing::PrintToString(service_.violations());
    (void)delete_persisted_session();
  }

  void expect_signed_out() {
    EXPECT_FALSE((**state_->subject_id.lock()).has_value());
    EXPECT_FALSE((**state_->username.lock()).has_value());
    EXPECT_FALSE((**state_->display_name.lock()).has_value());
    EXPECT_FALSE((**state_->email.lock()).has_value());
    EXPECT_FALSE((**state_->expires_at.lock()).has_value());
    EXPECT_FALSE((**state_->refresh_token.lock()).has_value());
    // A login in progress and the remembered failure stay.
    EXPECT_TRUE((**state_->pending_login.lock()).has_value());
    EXPECT_TRUE((**state_->refresh_failure.lock()).has_value());
  }

  testing::FakeLoginService service_;
  std::shared_ptr<AuthState> state_;
  const std::string token_ = "rt-to-revoke";
  // Pins the wall clock at kNow for the whole test, so kNow + 500 lies ahead and kNow - 1000 lies
  // behind.
  FixedClockForTesting clock_{kNow};
};

TEST_F(Logout, RevokesDeletesAndClears) {
  auto out = logout_session(*state_);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_FALSE(out->authenticated);
  EXPECT_FALSE(out->subject_id || out->username || out->display_name || out->email || out->expires_at);
  const auto revoked = service_.requests("/desktop/session/revoke");
  ASSERT_EQ(revoked.size(), 1u);
  // The body is compared as an exact string, so key order and spacing in the sent JSON matter.
  EXPECT_TRUE(revoked[0].body == R"({"refresh_token":")" + token_ + "\"}");
  EXPECT_FALSE(load_persisted_session().has_value());
  expect_signed_out();
}

// An expiry already in the past does not skip the revoke: the token is sent anyway.
TEST_F(Logout, RevokesAnExpiredSessionsTokenToo) {
  **state_->expires_at.lock() = kNow - 1000;
  ASSERT_TRUE(logout_session(*state_).ok());
  EXPECT_EQ(service_.count("/desktop/session/revoke"), 1u);
}

// With no token nothing goes to the service, yet the keyring record and the fields are cleared all
// the same.
TEST_F(Logout, WithoutATokenSendsNothing) {
  **state_->refresh_token.lock() = std::nullopt;
  ASSERT_TRUE(logout_session(*state_).ok());
  EXPECT_EQ(service_.count("/desktop/session/revoke"), 0u);
  EXPECT_FALSE(load_persisted_session().has_value());
  expect_signed_out();
}

TEST_F(Logout, CompletesWhateverTheServiceDoes) {
  const FakeReply replies[] = {{500, std::string("{}")}, {200, std::nullopt, 0, true}, {200, std::nullopt, 300}};
  for (const auto& reply : replies) {
    // SetUp runs again on each pass because the previous logout cleared the fields and deleted the
    // record; it also replaces state_ with a new AuthState.
    SetUp();
    service_.set_revoke_reply(reply);
    auto out = logout_session(*state_);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_FALSE(load_persisted_session().has_value());
    expect_signed_out();
  }
  SetUp();
  // A stopped service is unreachable; logout still has to succeed locally.
  service_.stop();
  auto out = logout_session(*state_);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_FALSE(load_persisted_session().has_value());
  expect_signed_out();
}

// Deleting the record first checks that a missing keyring entry is no error for logout.
TEST_F(Logout, WithNoStoredSessionSucceeds) {
  ASSERT_TRUE(delete_persisted_session().ok());
  auto out = logout_session(*state_);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_FALSE(out->authenticated);
}

TEST_F(Logout, APoisonedFieldStopsTheClearingThere) {
  state_->display_name.poison_for_testing();
  auto out = logout_session(*state_);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "auth state lock poisoned");
  // The fields are cleared in order: subject and username are already empty, while email and the
  // token come after the poisoned display_name and keep their values.
  EXPECT_FALSE((**state_->subject_id.lock()).has_value());
  EXPECT_FALSE((**state_->username.lock()).has_value());
  EXPECT_EQ(**state_->email.lock(), "e");
  EXPECT_TRUE((**state_->refresh_token.lock()).has_value());
  // The keyring record is gone even though clearing failed, so the record is deleted before the
  // fields are cleared.
  EXPECT_FALSE(load_persisted_session().has_value());
}

TEST_F(Logout, APoisonedTokenLockCountsAsNoToken) {
  state_->refresh_token.poison_for_testing();
  EXPECT_EQ(logout_session(*state_).error(), "auth state lock poisoned");
  // Since the token cannot be read, no revoke goes out, yet expires_at is still cleared before the
  // error is returned.
  EXPECT_EQ(service_.count("/desktop/session/revoke"), 0u);
  EXPECT_FALSE((**state_->expires_at.lock()).has_value());
}

// The restore reads the stored session at start; a logout that comes before
// it writes what it read must win, or the signed-out user would be back.
TEST_F(Logout, ARestoreThatFinishesAfterALogoutDropsItsResult) {
  auto fresh = std::make_shared<AuthState>(service_.base_url());
  const StoredSession read = read_stored_session(*fresh);
  ASSERT_TRUE(read.record.has_value());
  ASSERT_TRUE(logout_session(*fresh).ok());
  // Applying the result read before the logout must change nothing, because the logout came in
  // between.
  apply_stored_session(*fresh, read);
  EXPECT_FALSE((**fresh->subject_id.lock()).has_value());
  EXPECT_FALSE((**fresh->refresh_token.lock()).has_value());
  EXPECT_FALSE((**fresh->expires_at.lock()).has_value());
  EXPECT_FALSE(auth_status_snapshot(*fresh).authenticated);

  // Without a logout in between, the same two steps restore the session.
  ASSERT_TRUE(save_persisted_session({"sub", kNow + 500, token_, std::nullopt, std::nullopt, std::nullopt}).ok());
  auto next = std::make_shared<AuthState>(service_.base_url());
  apply_stored_session(*next, read_stored_session(*next));
  EXPECT_EQ(**next->subject_id.lock(), "sub");
  EXPECT_TRUE(**next->refresh_token.lock() == token_);
}

}  // namespace
}  // namespace yelt
