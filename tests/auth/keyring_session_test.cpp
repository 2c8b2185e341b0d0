// The session record in the real keyring (a private, unlocked gnome-keyring)
// and the restore at start.
#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "auth/persisted_session.h"
#include "auth/sign_in_check.h"
#include "auth/auth_test_support.h"
#include "common/clock.h"
#include "common/operational_log.h"
#include "platform/secret_store.h"

namespace yelt {
namespace {

// Opens the entry that the session record functions share, under kCredentialService and
// kCredentialUser. An open failure is recorded with the library's reason through ADD_FAILURE,
// which does not stop the test on its own.
SecretEntry open_entry() {
  auto entry = SecretEntry::open(kCredentialService, kCredentialUser);
  if (!entry) ADD_FAILURE() << "keyring: " << entry.error();
  return std::move(*entry);
}

// Every test starts and ends with the session record gone from the shared keyring, so no test sees
// another's record. SetUp asserts that the delete succeeds, so a keyring that cannot be reached
// fails each test before its body runs.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(delete_persisted_session().ok()); }
  // The result is discarded so that cleanup adds no failure of its own.
  void TearDown() override { (void)delete_persisted_session(); }
};

TEST_F(KeyringTest, EntryReadsWritesAndRemovesOneSecret) {
  auto entry = open_entry();
  // Reading an entry that holds nothing is a success with an empty optional, not an error.
  auto missing = entry.read();
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());
  // Removing an absent entry also succeeds; false means there was nothing to remove.
  auto removed_nothing = entry.remove();
  ASSERT_TRUE(removed_nothing.ok());
  EXPECT_FALSE(*removed_nothing);

  ASSERT_TRUE(entry.write("first").ok());
  ASSERT_TRUE(entry.write("second 秘密").ok());  // replaces, never adds a second item
  auto read = entry.read();
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ(**read, "second 秘密");

  // Another user name is another entry.
  auto other = SecretEntry::open(kCredentialService, "someone-else");
  // Entries are keyed by user name as well as by service, so the writes above leave this entry
  // empty.
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->read()->has_value());

  // remove returns true only when a secret was there to delete, and reading afterwards gives no
  // value again.
  auto removed = entry.remove();
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(entry.read()->has_value());
}

TEST_F(KeyringTest, SaveLoadAndDeleteTheSessionRecord) {
  EXPECT_FALSE(load_persisted_session().has_value());
  // Fields in order: subject, expiry in Unix seconds, refresh token, username, display name,
  // email.
  PersistedAuthSession session{"sub-7", 1'900'000'000, std::string("rt-secret"), std::string("u"), std::nullopt,
                               std::string("e@x")};
  ASSERT_TRUE(save_persisted_session(session).ok());
  // The stored text must equal the serializer's output exactly, so save writes nothing besides it.
  auto raw = open_entry().read();
  ASSERT_TRUE(raw.ok() && raw->has_value());
  EXPECT_TRUE(**raw == serialize_persisted_session(session));

  auto loaded = load_persisted_session();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->subject_id, "sub-7");
  EXPECT_EQ(loaded->expires_at, 1'900'000'000);
  EXPECT_TRUE(loaded->refresh_token == session.refresh_token);
  EXPECT_EQ(loaded->username, "u");
  EXPECT_FALSE(loaded->display_name.has_value());
  EXPECT_EQ(loaded->email, "e@x");

  ASSERT_TRUE(delete_persisted_session().ok());
  EXPECT_FALSE(load_persisted_session().has_value());
  EXPECT_TRUE(delete_persisted_session().ok());  // nothing left to delete is no failure
}

// The first record quotes its expiry, and the second holds a subject byte that is not valid UTF-8.
// Each loads as nothing, yet the entry still holds its text afterwards, so a failed load deletes
// nothing.
TEST_F(KeyringTest, AnInvalidStoredRecordLoadsAsNothingAndStays) {
  auto entry = open_entry();
  ASSERT_TRUE(entry.write(R"({"subject_id":"s","expires_at":"1"})").ok());
  EXPECT_FALSE(load_persisted_session().has_value());
  ASSERT_TRUE(entry.write("{\"subject_id\":\"\xff\",\"expires_at\":1}").ok());
  EXPECT_FALSE(load_persisted_session().has_value());
  EXPECT_TRUE(entry.read()->has_value());
}

// One row per stored text. name labels the generated test, stored is written to the entry first
// unless it is null, and restored says whether subject and expiry end up set.
struct RestoreCase {
  const char* name;
  const char* stored;  // nullptr: no entry
  bool restored;
};

// Inherits KeyringTest, so each case starts with no stored record.
class SessionRestore : public KeyringTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(SessionRestore, RestoresOnlyAValidRecord) {
  if (GetParam().stored) {
    ASSERT_TRUE(open_entry().write(GetParam().stored).ok());
  }
  // A .invalid host name never resolves, so any request to this address would fail.
  auto state = std::make_shared<AuthState>("http://unused.invalid");
  CapturedLogForTesting log;
  restore_persisted_session(state);
  EXPECT_EQ((**state->subject_id.lock()).has_value(), GetParam().restored);
  EXPECT_EQ((**state->expires_at.lock()).has_value(), GetParam().restored);
  // Restore writes no log line in any case, whether it accepts the record or rejects it.
  EXPECT_TRUE(log.lines().empty());
  // Restore never leaves a pending browser login behind.
  EXPECT_FALSE((**state->pending_login.lock()).has_value());
}

// The cases show how strictly records are read. The expiry must be a JSON integer, so a quoted 5
// and 5.0 are both rejected. A repeated key or trailing text rejects the whole record. Unknown
// keys, even nested ones, and whitespace around the object are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionRestore,
    ::testing::Values(
        RestoreCase{"no_entry", nullptr, false},
        RestoreCase{"valid", R"({"subject_id":"s","expires_at":5,"refresh_token":"t"})", true},
        RestoreCase{"extra_object", R"({"subject_id":"s","expires_at":5,"x":{"y":[1]}})", true},
        RestoreCase{"blanks_around", "\n {\"subject_id\":\"s\",\"expires_at\":5} \n", true},
        RestoreCase{"subject_twice", R"({"subject_id":"s","subject_id":"t","expires_at":5})", false},
        RestoreCase{"quoted_expiry", R"({"subject_id":"s","expires_at":"5"})", false},
        RestoreCase{"fraction_expiry", R"({"subject_id":"s","expires_at":5.0})", false},
        RestoreCase{"no_expiry", R"({"subject_id":"s"})", false},
        RestoreCase{"trailing_text", R"({"subject_id":"s","expires_at":5}x)", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The clock reads 2,000,000,000, which is 1,000 seconds past the stored expiry of 1,999,999,000.
// Restore still copies every field, and only the status snapshot reports the session as not
// authenticated.
TEST_F(KeyringTest, RestoreFillsEveryFieldEvenOfAnExpiredSession) {
  FixedClockForTesting clock(2'000'000'000);
  ASSERT_TRUE(save_persisted_session({"sub", 1'999'999'000, std::nullopt, std::string("u"), std::string("D"),
                                      std::string("e")})
                  .ok());
  auto state = std::make_shared<AuthState>("http://unused.invalid");
  **state->refresh_token.lock() = "old";
  restore_persisted_session(state);
  EXPECT_EQ(**state->subject_id.lock(), "sub");
  EXPECT_EQ(**state->username.lock(), "u");
  EXPECT_EQ(**state->display_name.lock(), "D");
  EXPECT_EQ(**state->email.lock(), "e");
  EXPECT_EQ(**state->expires_at.lock(), 1'999'999'000);
  EXPECT_FALSE((**state->refresh_token.lock()).has_value());  // null in the record clears it
  EXPECT_FALSE(auth_status_snapshot(*state).authenticated);
}

// Once a subject is already in memory, restore writes none of the record's fields, expiry
// included, so the stored expiry of 5 never appears.
TEST_F(KeyringTest, RestoreNeverOverwritesASessionThatIsAlreadyThere) {
  ASSERT_TRUE(save_persisted_session({"stored", 5, std::string("t"), std::string("u"), std::nullopt, std::nullopt}).ok());
  auto state = std::make_shared<AuthState>("http://unused.invalid");
  **state->subject_id.lock() = "from-login";
  **state->username.lock() = "login-user";
  restore_persisted_session(state);
  EXPECT_EQ(**state->subject_id.lock(), "from-login");
  EXPECT_EQ(**state->username.lock(), "login-user");
  EXPECT_FALSE((**state->expires_at.lock()).has_value());
}

// poison_for_testing poisons one field's lock. A poisoned username is skipped while every other
// field is still filled. A poisoned subject stops the restore before any field is written.
TEST_F(KeyringTest, RestoreSkipsPoisonedFieldsAndStopsAtAPoisonedSubject) {
  ASSERT_TRUE(save_persisted_session({"s", 5, std::string("t"), std::string("u"), std::string("D"), std::string("e")}).ok());
  auto state = std::make_shared<AuthState>("http://unused.invalid");
  state->username.poison_for_testing();
  restore_persisted_session(state);
  EXPECT_EQ(**state->subject_id.lock(), "s");
  EXPECT_EQ(**state->display_name.lock(), "D");
  EXPECT_EQ(**state->email.lock(), "e");
  EXPECT_EQ(**state->expires_at.lock(), 5);
  EXPECT_TRUE(**state->refresh_token.lock() == std::optional<std::string>("t"));

  auto other = std::make_shared<AuthState>("http://unused.invalid");
  other->subject_id.poison_for_testing();
  restore_persisted_session(other);
  EXPECT_FALSE((**other->username.lock()).has_value());
  EXPECT_FALSE((**other->expires_at.lock()).has_value());
}

// The restore runs on another thread, so the test polls until the expiry appears and only then
// checks the subject.
TEST_F(KeyringTest, TheRestoreThreadFillsTheStateInTheBackground) {
  ASSERT_TRUE(save_persisted_session({"bg", 5, std::nullopt, std::nullopt, std::nullopt, std::nullopt}).ok());
  auto state = create_auth_state();
  spawn_session_restore(state);
  EXPECT_TRUE(testing::eventually([&] { return (**state->expires_at.lock()).has_value(); }));
  EXPECT_EQ(**state->subject_id.lock(), "bg");
}

}  // namespace
}  // namespace yelt
