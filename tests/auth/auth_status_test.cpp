// The status snapshot, and the cases in which the refresh and the sign-in
// check need neither the login service nor the keyring.
#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "auth/fake_login_service.h"
#include "auth/session_refresh.h"
#include "auth/sign_in_check.h"
#include "common/clock.h"

namespace yelt {
namespace {

// The fixed clock reading, in Unix seconds, that the clock-driven cases are measured against;
// expiries are set a second or more on either side of it.
constexpr int64_t kNow = 1'800'000'000;

// One row of the snapshot table: the subject and expiry written into the state, and whether the
// snapshot must then report a signed-in session.
struct SnapshotCase {
  const char* name;
  std::optional<std::string> subject;
  std::optional<int64_t> expires_at;
  bool authenticated;
};

class Snapshot : public ::testing::TestWithParam<SnapshotCase> {};

// Only subject and expiry decide the flag; username and email are always written. A signed-out
// snapshot must drop them too, and display_name is never set, so it stays absent.
TEST_P(Snapshot, IsSignedInOnlyWithASubjectAndAFutureExpiry) {
  FixedClockForTesting clock(kNow);
  AuthState state("http://unused.invalid");
  **state.subject_id.lock() = GetParam().subject;
  **state.expires_at.lock() = GetParam().expires_at;
  **state.username.lock() = "u";
  **state.email.lock() = "e";
  const AuthStatus status = auth_status_snapshot(state);
  EXPECT_EQ(status.authenticated, GetParam().authenticated);
  if (status.authenticated) {
    EXPECT_EQ(status.subject_id, GetParam().subject);
    EXPECT_EQ(status.expires_at, GetParam().expires_at);
    EXPECT_EQ(status.username, "u");
    EXPECT_FALSE(status.display_name.has_value());
    EXPECT_EQ(status.email, "e");
  } else {
    // Signed out hides every identity field, including the username and email that were written
    // above.
    EXPECT_FALSE(status.subject_id || status.username || status.display_name || status.email || status.expires_at);
  }
}

// The "now" row shows the expiry must be strictly later than the clock. The "empty_subject_counts"
// row shows an empty subject still counts as present. The last argument names each instance after
// its row.
INSTANTIATE_TEST_SUITE_P(Cases, Snapshot,
                         ::testing::Values(SnapshotCase{"future", "s", kNow + 1, true},
                                           SnapshotCase{"now", "s", kNow, false},
                                           SnapshotCase{"past", "s", kNow - 1, false},
                                           SnapshotCase{"no_expiry", "s", std::nullopt, false},
                                           SnapshotCase{"no_subject", std::nullopt, kNow + 100, false},
                                           SnapshotCase{"empty_subject_counts", "", kNow + 100, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the clock before the epoch, "now" reads as 0. An expiry of 1 is then still ahead (1 > 0),
// while an expiry of 0 is not.
TEST(SnapshotClock, BeforeNineteenSeventyTheTimeCountsAsZero) {
  FixedClockForTesting clock(SystemTime(std::chrono::seconds(-1000)));
  AuthState state("http://unused.invalid");
  **state.subject_id.lock() = "s";
  **state.expires_at.lock() = 1;
  EXPECT_TRUE(auth_status_snapshot(state).authenticated);
  **state.expires_at.lock() = 0;
  EXPECT_FALSE(auth_status_snapshot(state).authenticated);
}

TEST(SnapshotLocks, APoisonedFieldReadsAsAbsent) {
  FixedClockForTesting clock(kNow);
  AuthState state("http://unused.invalid");
  **state.subject_id.lock() = "s";
  **state.expires_at.lock() = kNow + 10;
  **state.email.lock() = "e";
  // Poisoning email loses only that field, because the flag does not depend on it. A poisoned
  // expires_at reads as no expiry, which signs the session out.
  state.email.poison_for_testing();
  auto status = auth_status_snapshot(state);
  EXPECT_TRUE(status.authenticated);
  EXPECT_FALSE(status.email.has_value());
  state.expires_at.poison_for_testing();
  EXPECT_FALSE(auth_status_snapshot(state).authenticated);
}

// The boundaries at which a refresh sends no request at all.
class QuietRefresh : public ::testing::Test {
 protected:
  // The service is declared before state_, so its base URL exists when state_ is built; members
  // initialize in declaration order.
  testing::FakeLoginService service_;
  AuthState state_{service_.base_url()};
  FixedClockForTesting clock_{kNow};
};

// With 61 seconds left, the refresh returns ok without sending anything. The sign-in check then
// still yields the stored subject.
TEST_F(QuietRefresh, ASessionEndingInMoreThanSixtySecondsIsNotRenewed) {
  **state_.subject_id.lock() = "s";
  **state_.refresh_token.lock() = "token";
  **state_.expires_at.lock() = kNow + 61;
  EXPECT_TRUE(refresh_session(state_).ok());
  auto subject = require_login(state_);
  ASSERT_TRUE(subject.ok()) << subject.error();
  EXPECT_EQ(*subject, "s");
  EXPECT_EQ(service_.count("/desktop/session/refresh"), 0u);
}

// An expired session with no refresh token also sends nothing. The check then asks for sign-in,
// just as it does for a state that never held a session.
TEST_F(QuietRefresh, WithoutARefreshTokenNothingIsSentAndTheCheckAsksForSignIn) {
  **state_.subject_id.lock() = "s";
  **state_.expires_at.lock() = kNow - 5;
  EXPECT_TRUE(refresh_session(state_).ok());
  auto subject = require_login(state_);
  ASSERT_FALSE(subject.ok());
  EXPECT_EQ(subject.error(), "AUTH_REQUIRED: 请先登录后再保存到本地");
  EXPECT_EQ(service_.count("/desktop/session/refresh"), 0u);

  AuthState empty(service_.base_url());
  EXPECT_EQ(require_login(empty).error(), "AUTH_REQUIRED: 请先登录后再保存到本地");
}

// The lock error is returned both by the refresh and by the check, rather than a sign-in request.
// It is not stored in refresh_failure.
TEST_F(QuietRefresh, APoisonedTokenLockFailsWithoutBeingRemembered) {
  **state_.expires_at.lock() = kNow;
  state_.refresh_token.poison_for_testing();
  EXPECT_EQ(refresh_session(state_).error(), "auth state lock poisoned");
  EXPECT_FALSE((**state_.refresh_failure.lock()).has_value());
  EXPECT_EQ(require_login(state_).error(), "auth state lock poisoned");
}

}  // namespace
}  // namespace yelt
