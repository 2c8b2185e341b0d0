// The account session when the keyring cannot be reached: every process of
// this program points its session bus at an address where nobody listens.
// Nothing may fall back to a file, and logout still signs out.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "auth/auth_state.h"
#include "auth/auth_test_support.h"
#include "auth/browser_login.h"
#include "auth/fake_login_service.h"
#include "auth/logout.h"
#include "auth/persisted_session.h"
#include "auth/service_tokens.h"
#include "auth/session_refresh.h"
#include "auth/sign_in_check.h"
#include "common/clock.h"
#include "common/operational_log.h"
#include "login_service/service_process.h"
#include "platform/secret_store.h"
#include "support/signed_in.h"

namespace yelt {
namespace {

using testing::ScopedEnv;

// Frozen wall-clock time for the fixture. The in-memory session expires ten seconds after it, and
// a refresh from the fake service is expected to set kNow + 3600.
constexpr int64_t kNow = 1'800'000'000;

// Members are built in declaration order. The temporary directory comes first, then a bus address
// at a socket path inside it that nothing binds, so every session bus connection fails. The state
// then points at the fake service, and the clock is frozen at kNow.
class NoKeyring : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()};
  testing::FakeLoginService service_;
  std::shared_ptr<AuthState> state_ = std::make_shared<AuthState>(service_.base_url());
  FixedClockForTesting clock_{kNow};

  // Sets up a live session in memory only, and makes the fake service accept its refresh token.
  // Refresh and revoke can then reach the service while the keyring stays out of reach.
  void sign_in_in_memory() {
    **state_->subject_id.lock() = "sub";
    **state_->username.lock() = "u";
    **state_->expires_at.lock() = kNow + 10;
    **state_->refresh_token.lock() = "rt-held";
    service_.accept_refresh_token("rt-held");
  }
};

// The open error must not be empty. Save and delete both return that same reason behind the prefix
// 'create system credential entry: ', so the library's message reaches the caller unchanged.
TEST_F(NoKeyring, EveryStepNamesTheLibrarysReason) {
  auto entry = SecretEntry::open(kCredentialService, kCredentialUser);
  ASSERT_FALSE(entry.ok());
  EXPECT_FALSE(entry.error().empty());
  const std::string reason = entry.error();

  auto saved = save_persisted_session({"s", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "create system credential entry: " + reason);
  auto deleted = delete_persisted_session();
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), "create system credential entry: " + reason);
  EXPECT_FALSE(load_persisted_session().has_value());
}

// With no keyring, restore sets nothing and writes no text to the operational log or to standard
// error.
TEST_F(NoKeyring, RestoreFindsNothingAndSaysNothing) {
  CapturedLogForTesting log;
  testing::StderrCapture err;
  restore_persisted_session(state_);
  EXPECT_FALSE((**state_->subject_id.lock()).has_value());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(err.finish(), "");
}

// Logout still sends one revoke request and clears memory, even though deleting the stored record
// fails. Only then does it return the store error under the AUTH_CREDENTIAL_STORE_UNAVAILABLE
// code.
TEST_F(NoKeyring, LogoutStillRevokesAndClearsThenReportsTheStore) {
  sign_in_in_memory();
  auto out = logout_session(*state_);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().rfind("AUTH_CREDENTIAL_STORE_UNAVAILABLE: create system credential entry: ", 0), 0u)
      << out.error();
  EXPECT_EQ(service_.count("/desktop/session/revoke"), 1u);
  EXPECT_FALSE((**state_->subject_id.lock()).has_value());
  EXPECT_FALSE((**state_->refresh_token.lock()).has_value());
  EXPECT_FALSE(auth_status_snapshot(*state_).authenticated);
}

// The refresh succeeds at the fake service and only storing it fails. Memory takes the new
// session: subject user-42, expiry kNow + 3600 and the service's latest token. refresh_failure
// holds the same text as the returned error, and require_login still passes.
TEST_F(NoKeyring, ARefreshThatCannotBeStoredIsReportedWithTheNewSessionInMemory) {
  sign_in_in_memory();
  auto refreshed = refresh_session(*state_);
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().rfind("AUTH_CREDENTIAL_STORE_UNAVAILABLE: create system credential entry: ", 0), 0u)
      << refreshed.error();
  EXPECT_EQ(**state_->subject_id.lock(), "user-42");
  EXPECT_EQ(**state_->expires_at.lock(), kNow + 3600);
  EXPECT_TRUE(**state_->refresh_token.lock() == service_.issued_refresh_tokens().back());
  EXPECT_EQ((**state_->refresh_failure.lock())->text, refreshed.error());
  EXPECT_TRUE(require_login(*state_).ok());
}

// The real service replaces the token at every refresh: once it has, the
// old token is dead whatever the keyring does, so memory must move on to the
// new one, or the next refresh signs the person out and the new token lives
// on unused at the service.
TEST(NoKeyringRealService, ARefreshTheKeyringCannotStoreStillMovesMemoryToTheNewToken) {
  testing::TempDir dir;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  testing::LoginServiceProcess service;
  ASSERT_TRUE(service.started());
  auto state = std::make_shared<AuthState>(service.base_url());
  // The token comes from the running service itself, so the first refresh is accepted there.
  const std::string first = testing::issued_refresh_token(service.port());
  testing::SignedIn who;
  who.expires_in = 30;
  who.refresh_token = first;
  testing::sign_in(*state, who);
  // A frozen monotonic clock; the second refresh below runs only after it is moved on by 61
  // seconds.
  FixedMonotonicClockForTesting mono;

  auto refreshed = refresh_session(*state);
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().rfind("AUTH_CREDENTIAL_STORE_UNAVAILABLE: create system credential entry: ", 0), 0u)
      << refreshed.error();
  const auto second = **state->refresh_token.lock();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*second != first) << "memory kept the token the service has replaced";
  // More than 60 seconds left shows the expiry came from the service's answer, not from the 30
  // seconds given at sign-in.
  EXPECT_GT(**state->expires_at.lock(), unix_now() + 60);
  EXPECT_TRUE(require_login(*state).ok()) << "the renewed session is not usable";

  // The next refresh goes on with the new token, and a logout ends it at the service.
  **state->expires_at.lock() = unix_now() + 30;
  // The expiry is pulled back to 30 seconds and the monotonic clock is moved on 61 seconds before
  // the second refresh.
  mono.advance(std::chrono::seconds(61));
  EXPECT_EQ(refresh_session(*state).error().rfind("AUTH_CREDENTIAL_STORE_UNAVAILABLE: ", 0), 0u);
  const auto third = **state->refresh_token.lock();
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(*third != *second);
  (void)logout_session(*state);
  // A 401 for the third token shows that logout ended the latest token, the one that only memory
  // held.
  EXPECT_EQ(testing::refresh_status(service.port(), *third), 401) << "the session outlived the logout";
}

// The login is started and the browser is played up to the service's redirect, then the handoff
// goes to the loopback callback. The exchange happens once and storing fails. The page shows
// kCallbackFailurePage, and the session already in memory is kept.
TEST_F(NoKeyring, ALoginThatCannotBeStoredShowsTheFailurePage) {
  testing::FakeOpener opener;
  sign_in_in_memory();
  auto answer = start_browser_login(state_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto pending = **state_->pending_login.lock();
  // Play the browser just far enough to get a handoff for this login.
  const std::string url = (*answer)["url"];
  // Removes the service base so that the request path goes straight to the fake service.
  const std::string path = url.substr(service_.base_url().size());
  httplib::Client browser("127.0.0.1", service_.port());
  // URL encoding is turned off so the path is sent exactly as the login address built it.
  browser.set_url_encode(false);
  auto redirect = browser.Get(path);
  ASSERT_TRUE(redirect && redirect->status == 302);
  const std::string location = redirect->get_header_value("Location");
  const auto at = location.find("handoff=");
  ASSERT_NE(at, std::string::npos);
  // The handoff runs from after 'handoff=' (8 characters) to the next '&'. When there is no '&',
  // find gives npos and substr stops at the end of the header.
  const std::string handoff = location.substr(at + 8, location.find('&', at) - at - 8);
  const int port = std::stoi(std::string((*answer)["redirect_uri"]).substr(17));
  auto page = testing::exchange_raw(port, "GET /callback?handoff=" + handoff + "&state=" + pending->state +
                                              " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(page.has_value());
  // Compares only the text between <body> and </body>; 6 is the length of '<body>'.
  EXPECT_EQ(page->substr(page->find("<body>") + 6, page->find("</body>") - page->find("<body>") - 6),
            kCallbackFailurePage);
  EXPECT_EQ(service_.count("/desktop/session/exchange"), 1u);
  EXPECT_EQ(**state_->subject_id.lock(), "sub");
  EXPECT_TRUE(**state_->refresh_token.lock() == std::optional<std::string>("rt-held"));
}

// A bus that accepts the connection and never answers: the watchdog ends the wait.
TEST_F(NoKeyring, ASilentBusIsCancelledByTheWatchdog) {
  // The Unix socket is bound and listening but never accepted or read, so connecting succeeds and
  // the bus handshake gets no answer. The 300 ms limit passed to open must end the wait with its
  // own message.
  const auto socket_path = dir_ / "silent-bus";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ScopedEnv silent("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.string());
  auto entry = SecretEntry::open(kCredentialService, kCredentialUser, std::chrono::milliseconds(300));
  ASSERT_FALSE(entry.ok());
  EXPECT_NE(entry.error().find("did not answer within 300 ms"), std::string::npos) << entry.error();
  ::close(fd);
}

}  // namespace
}  // namespace yelt
