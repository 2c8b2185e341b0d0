// Threads that cannot start (the system's limit, memory): the sign-in's own
// threads and the keyring's watchdog must report the failure, never end the
// program.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <thread>

#include "auth/auth_state.h"
#include "auth/auth_test_support.h"
#include "auth/browser_login.h"
#include "auth/fake_login_service.h"
#include "auth/persisted_session.h"
#include "common/clock.h"
#include "platform/secret_store.h"

namespace yelt {
namespace {

// Stored before threads are made to fail, so the keyring holds a record the failing calls could
// otherwise read.
const PersistedAuthSession kRecord{"stored-sub", 1'900'000'000, std::string("rt-stored"), std::nullopt, std::nullopt,
                                   std::nullopt};

class ThreadsCannotStart : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(delete_persisted_session().ok()); }
  void TearDown() override { (void)delete_persisted_session(); }
};

// rfind(text, 0) == 0 tests for a prefix: opening the entry fails with the watchdog's text, save
// and delete wrap it in their own prefix, and load gives nothing instead of ending the program.
TEST_F(ThreadsCannotStart, KeyringCallsFailWithTheirText) {
  ASSERT_TRUE(save_persisted_session(kRecord).ok());
  testing::ThreadStartsFail no_threads;
  const std::string cannot_watch = "cannot watch the secret service call: ";
  auto entry = SecretEntry::open(kCredentialService, kCredentialUser);
  ASSERT_FALSE(entry.ok());
  EXPECT_EQ(entry.error().rfind(cannot_watch, 0), 0u) << entry.error();
  EXPECT_EQ(save_persisted_session(kRecord).error().rfind("create system credential entry: " + cannot_watch, 0), 0u);
  EXPECT_EQ(delete_persisted_session().error().rfind("create system credential entry: " + cannot_watch, 0), 0u);
  EXPECT_FALSE(load_persisted_session().has_value());
}

// The failed restore must not touch the stored record: once the guard's scope ends, a second
// restore reads it and sets the subject.
TEST_F(ThreadsCannotStart, TheRestoreLeavesTheStateSignedOut) {
  ASSERT_TRUE(save_persisted_session(kRecord).ok());
  auto state = std::make_shared<AuthState>("http://127.0.0.1:9");
  {
    testing::ThreadStartsFail no_threads;
    restore_persisted_session(state);
  }
  EXPECT_FALSE((**state->subject_id.lock()).has_value());
  // Once threads start again, so does the restore.
  restore_persisted_session(state);
  EXPECT_EQ(**state->subject_id.lock(), "stored-sub");
}

// A previous subject and a pending login are set directly, and the callback is served on its own
// thread, started before thread starts are made to fail.
TEST_F(ThreadsCannotStart, TheCallbackShowsTheFailurePageAndKeepsTheOldSession) {
  testing::FakeLoginService service;
  auto state = std::make_shared<AuthState>(service.base_url());
  **state->subject_id.lock() = "earlier";
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener.ok());
  const int port = *listener->port();
  const std::string login_state = random_url_token("state");
  const std::string verifier = random_url_token("verifier");
  **state->pending_login.lock() = PendingLogin{login_state, verifier, unix_now() + 300};
  // mutable lets the moved-in listener be moved on into serve_login_callback.
  std::thread callback([l = std::move(*listener), state]() mutable {
    serve_login_callback(std::move(l), state, unix_now() + 300);
  });

  httplib::Client browser("127.0.0.1", service.port());
  // State and challenge match the pending login, so only the failing thread start can make the
  // callback fail.
  auto signed_in = browser.Get("/desktop/login/start?state=" + login_state + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                               std::to_string(port) + "%2Fcallback&code_challenge=" + pkce_challenge(verifier) +
                               "&code_challenge_method=S256");
  ASSERT_TRUE(signed_in && signed_in->status == 302);
  std::smatch m;
  const std::string location = signed_in->get_header_value("Location");
  ASSERT_TRUE(std::regex_search(location, m, std::regex(R"(:[0-9]+(/callback\?.*))")));

  std::optional<std::string> reply;
  {
    // Only the callback's handling of this request runs while thread starts fail.
    testing::ThreadStartsFail no_threads;
    reply = testing::exchange_raw(port, "GET " + m[1].str() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // Joined before the state is read, so any change the callback made is complete.
  callback.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, callback_reply(kCallbackFailurePage));
  // The failed sign-in must leave the earlier subject in place.
  EXPECT_EQ(**state->subject_id.lock(), "earlier");
  EXPECT_TRUE(service.violations().empty()) << ::testing::PrintToString(service.violations());
}

}  // namespace
}  // namespace yelt
