/*
 * Tests how messages posted over the bridge are read, how replies are written and how tokens are
 * made. read_bridge_message takes the raw text and the window's expected token, and yields a call
 * only for a JSON object whose token matches exactly and whose cmd is a string. It turns the args
 * into an object and refuses nesting past kMaxJsonDepth. bridge_reply_text puts one letter before
 * the answer or error text.
 */
#include "shell/window/bridge_message.h"

#include <gtest/gtest.h>

#include <set>

namespace yelt {
namespace {

// All 'a' characters, so swapping in the token can never bring the TOKEN placeholder back and the
// loop below always ends.
const std::string kToken(64, 'a');

TEST(BridgeMessage, OnlyMessagesWithTheWindowsTokenAreCalls) {
  const struct {
    const char* message;
    bool accepted;
  } cases[] = {
      {R"({"token":"TOKEN","cmd":"get_job","args":{"jobId":"j"}})", true},
      {R"({"cmd":"get_job","args":{"jobId":"j"}})", false},
      {R"({"token":"","cmd":"get_job","args":{}})", false},
      {R"({"token":"TOKEN0","cmd":"get_job","args":{}})", false},
      {R"({"token":"TOKEM","cmd":"get_job","args":{}})", false},
      {R"({"token":7,"cmd":"get_job","args":{}})", false},
      {R"({"token":"TOKEN","args":{}})", false},
      {R"({"token":"TOKEN","cmd":5})", false},
      {R"(["TOKEN","get_job"])", false},
      {R"("TOKEN")", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string message = c.message;
    // Each TOKEN becomes the 64-character token. "TOKEN0" therefore becomes 65 characters and
    // mismatches by length, while "TOKEM" contains no placeholder and stays five letters.
    for (size_t pos; (pos = message.find("TOKEN")) != std::string::npos;) message.replace(pos, 5, kToken);
    EXPECT_EQ(read_bridge_message(message, kToken).has_value(), c.accepted) << c.message;
  }
  // An empty expected token accepts nothing, not even a message whose token is equally empty.
  EXPECT_FALSE(read_bridge_message(R"({"token":"","cmd":"get_job"})", ""));
}

TEST(BridgeMessage, ArgumentsAreAlwaysAnObject) {
  const std::string prefix = R"({"token":")" + kToken + R"(","cmd":"list_jobs")";
  EXPECT_EQ(read_bridge_message(prefix + R"(,"args":{"limit":3}})", kToken)->args, json({{"limit", 3}}));
  // Missing, null, array and string args do not reject the call; each one becomes an empty object.
  for (const char* args : {"", R"(,"args":null)", R"(,"args":[1])", R"(,"args":"x")"}) {
    auto call = read_bridge_message(prefix + args + "}", kToken);
    ASSERT_TRUE(call) << args;
    EXPECT_EQ(call->command, "list_jobs");
    EXPECT_EQ(call->args, json::object()) << args;
  }
}

TEST(BridgeMessage, ArgumentsNestedTooDeepAreNoCall) {
  const std::string prefix = R"({"token":")" + kToken + R"(","cmd":"submit_conversion","args":)";
  auto nested = [](int levels) {
    std::string args;
    // For example, nested(2) builds {"p":{"p":0}}, which is two object levels.
    for (int i = 0; i < levels; ++i) args += R"({"p":)";
    args += "0";
    args.append(levels, '}');
    return args;
  };
  // The message object is the first level.
  EXPECT_TRUE(read_bridge_message(prefix + nested(kMaxJsonDepth - 1) + "}", kToken));
  // Counting the outer message object, this is one level past the limit. The million-level input
  // must also yield no call instead of being parsed.
  EXPECT_FALSE(read_bridge_message(prefix + nested(kMaxJsonDepth) + "}", kToken));
  EXPECT_FALSE(read_bridge_message(prefix + nested(1'000'000) + "}", kToken));
}

TEST(BridgeMessage, ReplyCarriesTheAnswerOrTheErrorTextUnchanged) {
  // "v" marks an answer and "e" marks an error. The answer is passed on as text, so its key order
  // and non-ASCII error text come back byte for byte.
  EXPECT_EQ(bridge_reply_text({true, R"({"b":1,"a":2})", ""}), R"(v{"b":1,"a":2})");
  EXPECT_EQ(bridge_reply_text({true, "null", ""}), "vnull");
  EXPECT_EQ(bridge_reply_text({false, "", "AUTH_REQUIRED: 请先登录"}), "eAUTH_REQUIRED: 请先登录");
  EXPECT_EQ(bridge_reply_text({false, "", ""}), "e");
}

TEST(BridgeMessage, TokensAreFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto token = new_bridge_token();
    ASSERT_TRUE(token);
    // 64 lowercase hex digits carry 32 random bytes, and all eight draws must differ.
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace yelt
