// The desktop's session against the real login service when things go
// wrong around it: a token the service refuses, a logout racing a refresh.
// The session lands in the real keyring.
#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "auth/auth_test_support.h"
#include "auth/persisted_session.h"
#include "auth/service_tokens.h"
#include "auth/session_refresh.h"
#include "auth/sign_in_check.h"
#include "common/clock.h"
#include "common/json_io.h"
#include "login_service/service_browser.h"
#include "login_service/service_process.h"
#include "support/signed_in.h"

namespace yelt {
namespace {

class ServiceSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.started());
    ASSERT_TRUE(delete_persisted_session().ok());
  }
  void TearDown() override { (void)delete_persisted_session(); }

  // Signed in with a real token, in memory and in the keyring, the session
  // `expires_in` seconds from its end.
  std::string signed_in(int64_t expires_in) {
    const std::string token = testing::issued_refresh_token(service_.port());
    testing::SignedIn who;
    who.expires_in = expires_in;
    who.refresh_token = token;
    testing::sign_in(*state_, who);
    EXPECT_TRUE(save_persisted_session({who.subject, unix_now() + expires_in, token, {}, {}, {}}).ok());
    return token;
  }

  size_t refreshes_seen() {
    const std::string log = service_.log();
    size_t n = 0;
    for (auto at = log.find("POST /desktop/session/refresh"); at != std::string::npos;
         at = log.find("POST /desktop/session/refresh", at + 1)) {
      ++n;
    }
    return n;
  }
  // The service's count of the desktop's refresh requests, taken once it has
  // logged a request of the test's own sent after them.
  size_t refreshes_settled() {
    const size_t seen = refreshes_seen();
    EXPECT_EQ(testing::refresh_status(service_.port(), "rt-marker"), 401);
    ++markers_;
    EXPECT_TRUE(testing::eventually([&] { return refreshes_seen() > seen; }));
    return refreshes_seen() - markers_;
  }
  std::optional<std::string> token_held() { return **state_->refresh_token.lock(); }

  testing::LoginServiceProcess service_;
  size_t markers_ = 0;
  testing::ScopedEnv broker_{"YELT_AUTH_BROKER_URL", service_.base_url()};
  std::shared_ptr<AuthState> state_ = create_auth_state();
};

// A token the service refuses is dead: the desktop forgets it instead of
// sending it again every minute, and the session runs out at its end.
TEST_F(ServiceSession, ARefusedTokenIsForgottenInMemoryAndInTheKeyring) {
  const std::string token = signed_in(30);
  ASSERT_EQ(testing::service_post(service_.port(), "/desktop/session/revoke",
                                  to_json_text(json{{"refresh_token", token}}))
                .status,
            200);
  FixedMonotonicClockForTesting clock;
  const size_t before = refreshes_settled();
  EXPECT_EQ(require_login(*state_).error(), "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (401 Unauthorized)");
  EXPECT_EQ(refreshes_settled(), before + 1);
  EXPECT_FALSE(token_held().has_value()) << "the refused token is still held";
  const auto stored = load_persisted_session();
  EXPECT_FALSE(stored && stored->refresh_token) << "the refused token is still in the keyring";
  EXPECT_TRUE(auth_status_snapshot(*state_).authenticated) << "signed in until the session's end";

  // The minute in which a failed refresh is only repeated has passed.
  clock.advance(std::chrono::seconds(61));
  EXPECT_TRUE(refresh_session(*state_).ok());
  EXPECT_EQ(refreshes_settled(), before + 1) << "the refused token was sent again";
}

// Only a refusal of the token forgets it: a service that fails keeps it.
TEST_F(ServiceSession, AnUnreachableServiceKeepsTheToken) {
  const std::string token = signed_in(30);
  service_.stop();
  EXPECT_EQ(refresh_session(*state_).error().rfind("AUTH_SERVICE_UNAVAILABLE: ", 0), 0u);
  EXPECT_TRUE(token_held() == token);
  EXPECT_TRUE(load_persisted_session()->refresh_token == token);
}

}  // namespace
}  // namespace yelt
