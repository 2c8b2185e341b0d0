// The stored session record and the login service's session answers.
#include <gtest/gtest.h>

#include "auth/auth_errors.h"
#include "auth/persisted_session.h"
#include "auth/session_answer.h"

namespace yelt {
namespace {

// Serialization writes all six keys in their declared order with no whitespace, absent optionals
// as null, non-ASCII text unescaped and a negative expiry as it stands.
TEST(PersistedSessionText, WritesEveryKeyInDeclaredOrderCompactly) {
  PersistedAuthSession full{"sub-1", -5, std::string("tok"), std::string("u"), std::string("名字"), std::string("a@b")};
  EXPECT_EQ(serialize_persisted_session(full),
            R"({"subject_id":"sub-1","expires_at":-5,"refresh_token":"tok","username":"u","display_name":"名字","email":"a@b"})");
  PersistedAuthSession bare{"", 1700000000, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_persisted_session(bare),
            R"({"subject_id":"","expires_at":1700000000,"refresh_token":null,"username":null,"display_name":null,"email":null})");
  // Quote, backslash and newline must be escaped on writing and restored on reading, so the round
  // trip returns the same subject.
  PersistedAuthSession quoted{"a\"b\\c\n", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto back = parse_persisted_session(serialize_persisted_session(quoted));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->subject_id, "a\"b\\c\n");
}

// One stored-record text and whether parse_persisted_session must accept it.
struct RecordCase {
  const char* name;
  const char* text;
  bool valid;
};

class PersistedSessionReading : public ::testing::TestWithParam<RecordCase> {};

// Only acceptance is compared; on a rejection the parser's error is appended to the message.
TEST_P(PersistedSessionReading, FollowsTheReadingRules) {
  const auto& c = GetParam();
  auto parsed = parse_persisted_session(c.text);
  EXPECT_EQ(parsed.ok(), c.valid) << c.text << (parsed.ok() ? "" : " -> " + parsed.error());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PersistedSessionReading,
    ::testing::Values(
        RecordCase{"minimal", R"({"subject_id":"s","expires_at":1})", true},
        RecordCase{"blanks_around", " \n\t{\"subject_id\":\"s\",\"expires_at\":1}\r\n ", true},
        RecordCase{"nulls", R"({"subject_id":"s","expires_at":1,"refresh_token":null,"email":null})", true},
        RecordCase{"extra_scalar", R"({"subject_id":"s","expires_at":1,"x":true})", true},
        RecordCase{"extra_object_with_repeats", R"({"subject_id":"s","x":{"a":1,"a":2},"expires_at":1})", true},
        RecordCase{"extra_array", R"({"subject_id":"s","x":[1,{"y":null}],"expires_at":1})", true},
        RecordCase{"empty_texts", R"({"subject_id":"","expires_at":0,"username":""})", true},
        RecordCase{"negative_expiry", R"({"subject_id":"s","expires_at":-9223372036854775808})", true},
        RecordCase{"max_expiry", R"({"subject_id":"s","expires_at":9223372036854775807})", true},
        RecordCase{"expiry_too_big", R"({"subject_id":"s","expires_at":9223372036854775808})", false},
        RecordCase{"expiry_quoted", R"({"subject_id":"s","expires_at":"1"})", false},
        RecordCase{"expiry_fraction", R"({"subject_id":"s","expires_at":1.5})", false},
        RecordCase{"expiry_exponent", R"({"subject_id":"s","expires_at":1e3})", false},
        RecordCase{"expiry_missing", R"({"subject_id":"s"})", false},
        RecordCase{"subject_missing", R"({"expires_at":1})", false},
        RecordCase{"subject_number", R"({"subject_id":7,"expires_at":1})", false},
        RecordCase{"subject_twice", R"({"subject_id":"s","subject_id":"t","expires_at":1})", false},
        RecordCase{"subject_twice_escaped", R"({"subject_id":"s","\u0073ubject_id":"t","expires_at":1})", false},
        RecordCase{"extra_key_twice", R"({"subject_id":"s","x":1,"x":2,"expires_at":1})", false},
        RecordCase{"token_number", R"({"subject_id":"s","expires_at":1,"refresh_token":5})", false},
        RecordCase{"email_object", R"({"subject_id":"s","expires_at":1,"email":{}})", false},
        RecordCase{"key_case_matters", R"({"Subject_id":"s","expires_at":1})", false},
        RecordCase{"trailing_text", R"({"subject_id":"s","expires_at":1} x)", false},
        RecordCase{"two_objects", R"({"subject_id":"s","expires_at":1}{})", false},
        RecordCase{"array", R"([{"subject_id":"s","expires_at":1}])", false},
        RecordCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Key order in the text does not matter, and a null refresh_token reads as absent.
TEST(PersistedSessionReading, KeepsValuesAndSkipsUnknownKeys) {
  auto parsed = parse_persisted_session(
      R"({"email":"e","other":{"deep":[1,2]},"expires_at":-3,"display_name":"d","subject_id":"s","username":"u","refresh_token":null})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->subject_id, "s");
  EXPECT_EQ(parsed->expires_at, -3);
  EXPECT_FALSE(parsed->refresh_token.has_value());
  EXPECT_EQ(parsed->username, "u");
  EXPECT_EQ(parsed->display_name, "d");
  EXPECT_EQ(parsed->email, "e");
}

// A case with no subject expects the answer to be refused; its other fields are then unused.
struct AnswerCase {
  const char* name;
  const char* answer;
  std::optional<std::string> subject;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  int64_t expires_in;
};

class SessionAnswerReading : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(SessionAnswerReading, TakesTheFirstPresentKey) {
  const auto& c = GetParam();
  // No refresh token was sent, so only the answer's fields can fill the session.
  auto answer = read_session_answer(json::parse(c.answer), std::nullopt);
  ASSERT_EQ(answer.has_value(), c.subject.has_value()) << c.answer;
  if (!answer) return;
  EXPECT_EQ(answer->subject_id, *c.subject);
  EXPECT_EQ(answer->username, c.username);
  EXPECT_EQ(answer->display_name, c.display_name);
  EXPECT_EQ(answer->email, c.email);
  EXPECT_EQ(answer->expires_in, c.expires_in);
}

using S = std::optional<std::string>;
// Each name is taken from the first key present, top level before the user object, in snake or
// camel case; a top-level null counts as present and hides the user object's value. An empty
// display name falls back to the username. expires_in defaults to 3600 unless it is an integer
// within int64, so 18446744073709551615 gives 3600 and not 86400; integers are clamped to 60 to
// 86400, so -5 and 30 give 60 and 100000 gives 86400. The subject must be a non-empty top-level
// string.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionAnswerReading,
    ::testing::Values(
        AnswerCase{"top_level", R"({"subject_id":"s","username":"u","display_name":"D","email":"e","expires_in":100})",
                   "s", "u", "D", "e", 100},
        AnswerCase{"user_object", R"({"subject_id":"s","user":{"username":"u","displayName":"D","email":"e"}})", "s",
                   "u", "D", "e", 3600},
        AnswerCase{"camel_top_beats_user", R"({"subject_id":"s","displayName":"Top","user":{"display_name":"Inner"}})",
                   "s", S(), "Top", S(), 3600},
        AnswerCase{"null_username_hides_user", R"({"subject_id":"s","username":null,"user":{"username":"u"}})", "s", S(),
                   S(), S(), 3600},
        AnswerCase{"empty_display_falls_to_username", R"({"subject_id":"s","username":"u","display_name":""})", "s", "u",
                   "u", S(), 3600},
        AnswerCase{"no_names", R"({"subject_id":"s","display_name":""})", "s", S(), S(), S(), 3600},
        AnswerCase{"user_not_object", R"({"subject_id":"s","user":"u"})", "s", S(), S(), S(), 3600},
        AnswerCase{"expires_fraction", R"({"subject_id":"s","expires_in":3600.5})", "s", S(), S(), S(), 3600},
        AnswerCase{"expires_text", R"({"subject_id":"s","expires_in":"100"})", "s", S(), S(), S(), 3600},
        AnswerCase{"expires_bool", R"({"subject_id":"s","expires_in":true})", "s", S(), S(), S(), 3600},
        AnswerCase{"expires_huge", R"({"subject_id":"s","expires_in":18446744073709551615})", "s", S(), S(), S(), 3600},
        AnswerCase{"expires_negative", R"({"subject_id":"s","expires_in":-5})", "s", S(), S(), S(), 60},
        AnswerCase{"expires_short", R"({"subject_id":"s","expires_in":30})", "s", S(), S(), S(), 60},
        AnswerCase{"expires_long", R"({"subject_id":"s","expires_in":100000})", "s", S(), S(), S(), 86400},
        AnswerCase{"subject_empty", R"({"subject_id":""})", S(), S(), S(), S(), 0},
        AnswerCase{"subject_number", R"({"subject_id":5})", S(), S(), S(), S(), 0},
        AnswerCase{"subject_only_in_user", R"({"user":{"subject_id":"s"}})", S(), S(), S(), S(), 0},
        AnswerCase{"array", R"([])", S(), S(), S(), S(), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A non-empty refresh_token in the answer wins; a missing or empty one falls back to the token
// that was sent, and with none sent the session has none.
TEST(SessionAnswerReading, FallsBackToTheGivenRefreshToken) {
  const std::string sent = "sent-token";
  EXPECT_TRUE(read_session_answer(json::parse(R"({"subject_id":"s"})"), sent)->refresh_token == sent);
  EXPECT_TRUE(read_session_answer(json::parse(R"({"subject_id":"s","refresh_token":""})"), sent)->refresh_token == sent);
  EXPECT_TRUE(read_session_answer(json::parse(R"({"subject_id":"s","refresh_token":"new"})"), sent)->refresh_token ==
              std::optional<std::string>("new"));
  EXPECT_FALSE(read_session_answer(json::parse(R"({"subject_id":"s"})"), std::nullopt)->refresh_token.has_value());
}

// A code with no standard phrase still keeps its number, followed by a marker text.
TEST(AuthErrorTexts, StatusCarriesItsStandardPhrase) {
  EXPECT_EQ(status_with_reason(401), "401 Unauthorized");
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(status_with_reason(302), "302 Found");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace yelt
