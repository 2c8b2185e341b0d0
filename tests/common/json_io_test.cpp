/*
 * Tests the JSON reading and writing helpers through their results rather than exceptions. Parsing
 * is checked for its repeated-key modes, its nesting limit (at the limit, one past it, and a
 * million levels deep), a leading byte order mark, and error texts that must not quote the input.
 * Writing is checked for replacing invalid UTF-8 and for key order: json writes keys sorted, while
 * ordered_json keeps insertion order.
 */
#include "common/json_io.h"

#include <gtest/gtest.h>

namespace yelt {
namespace {

// Wraps `inner` in `levels` arrays, or in objects keyed "k" for any other `open`, then closes them
// all; nested('{', 2) gives {"k":{"k":0}}.
std::string nested(char open, size_t levels, std::string_view inner = "0") {
  const std::string head = open == '[' ? "[" : "{\"k\":";
  std::string text;
  // Reserves opener bytes, inner and one closer per level, so the million-level text is built
  // without regrowing.
  text.reserve(levels * head.size() + inner.size() + levels);
  for (size_t i = 0; i < levels; ++i) text += head;
  text += inner;
  text.append(levels, open == '[' ? ']' : '}');
  return text;
}

TEST(JsonIo, RepeatedKeysAreRefusedOnlyWhereAsked) {
  struct Case {
    const char* text;
    bool refused;          // with kRefuse
    bool refused_at_root;  // with kRefuseAtRoot
  } cases[] = {
      {R"({"a":1,"a":2})", true, true},
      {R"({"a":1,"\u0061":2})", true, true},           // same key, escaped
      {R"({"x":{"b":1,"b":2}})", true, false},         // nested object
      {R"({"x":{"b":1},"y":{"b":2}})", false, false},  // same key in sibling objects
      {R"({"x":{"b":1},"b":2})", false, false},        // same key at two levels
      {R"([{"a":1},{"a":2}])", false, false},          // objects in an array
      {R"([{"a":1,"a":2}])", true, false},             // the root is the array
      {R"({"a":1,"A":2})", false, false},              // keys are case-sensitive
  };
  for (const auto& c : cases) {
    auto strict = parse_json(c.text, RepeatedKeys::kRefuse);
    EXPECT_EQ(!strict.ok(), c.refused) << c.text;
    if (c.refused) {
      EXPECT_NE(strict.error().find("duplicate field"), std::string::npos) << strict.error();
    }
    // kRefuseAtRoot looks only at the root object's own keys, so a repeat nested inside it, or in
    // an object under a root array, passes.
    EXPECT_EQ(!parse_json(c.text, RepeatedKeys::kRefuseAtRoot).ok(), c.refused_at_root) << c.text;
    EXPECT_EQ(!parse_ordered_json(c.text, RepeatedKeys::kRefuse).ok(), c.refused) << c.text;
    auto lenient = parse_json(c.text);
    ASSERT_TRUE(lenient.ok()) << c.text;
  }
  // The lenient default keeps the later value of a repeated key.
  EXPECT_EQ((*parse_json(R"({"a":1,"a":2})"))["a"], 2) << "the last one wins";
}

TEST(JsonIo, NestingDeeperThanTheLimitIsRefused) {
  for (char open : {'[', '{'}) {
    auto deepest = parse_json(nested(open, kMaxJsonDepth));
    ASSERT_TRUE(deepest.ok()) << open << " " << deepest.error();
    EXPECT_EQ(to_json_text(*deepest), nested(open, kMaxJsonDepth)) << "written back without trouble";
    auto too_deep = parse_json(nested(open, kMaxJsonDepth + 1));
    ASSERT_FALSE(too_deep.ok()) << open;
    EXPECT_NE(too_deep.error().find("nested deeper"), std::string::npos) << too_deep.error();
  }
  // Mixed, with the deepest value a scalar inside the last level.
  std::string mixed;
  // Even levels open objects and odd levels open arrays; with depth 3 this gives {"m":[{"m":.
  for (int i = 0; i < kMaxJsonDepth; ++i) mixed += i % 2 ? "[" : "{\"m\":";
  std::string closing;
  // Closers run from the deepest level back to the first, so depth 3 closes with }]}.
  for (int i = kMaxJsonDepth - 1; i >= 0; --i) closing += i % 2 ? "]" : "}";
  EXPECT_TRUE(parse_json(mixed + "1" + closing).ok());
  // "[1]" adds one array level beyond kMaxJsonDepth.
  EXPECT_FALSE(parse_json(mixed + "[1]" + closing).ok());
}

TEST(JsonIo, AMillionLevelsAreRefusedWithoutExhaustingTheStack) {
  for (char open : {'[', '{'}) {
    const std::string deep = nested(open, 1'000'000);
    EXPECT_FALSE(parse_json(deep).ok());
    EXPECT_FALSE(parse_ordered_json(deep, RepeatedKeys::kRefuse).ok());
    // Unclosed, as a cut-off file would be.
    EXPECT_FALSE(parse_json(std::string_view(deep).substr(0, deep.size() / 2)).ok());
  }
}

TEST(JsonIo, ByteOrderMarkIsRefused) {
  EXPECT_FALSE(parse_json("\xEF\xBB\xBF{}").ok());
  EXPECT_FALSE(parse_json("\xEF\xBB\xBF" "1").ok());
  EXPECT_FALSE(parse_json(" \xEF\xBB\xBF{}").ok()) << "not white space either";
  auto inside = parse_json("[\"\xEF\xBB\xBF\"]");
  ASSERT_TRUE(inside.ok()) << "inside a string it is a character";
  EXPECT_EQ((*inside)[0], "\xEF\xBB\xBF");
}

TEST(JsonIo, ErrorsNameNoPartOfTheText) {
  // Each input holds the marker text, in a value, a key or as bare text, and it must not reach the
  // error.
  for (const char* bad : {R"({"token":"sekret" x})", R"({"sekret")", "sekret"}) {
    auto r = parse_json(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().find("sekret"), std::string::npos) << r.error();
  }
}

TEST(JsonIo, ParseErrorsAreTextsNotExceptions) {
  for (const char* bad : {"", "{", "{\"a\":}", "[1,2", "nul", "{\"a\":1} x"}) {
    auto r = parse_json(bad);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_FALSE(r.error().empty());
  }
}

TEST(JsonIo, WritingReplacesInvalidUtf8AndKeepsKeyOrders) {
  json v = json::object();
  v["zeta"] = std::string("a\xff" "b");
  v["alpha"] = 1;
  EXPECT_EQ(to_json_text(v), "{\"alpha\":1,\"zeta\":\"a\xEF\xBF\xBD" "b\"}");

  ordered_json o = ordered_json::object();
  o["zeta"] = 1;
  o["alpha"] = "\"quoted\"\n";
  EXPECT_EQ(to_json_text(o), R"({"zeta":1,"alpha":"\"quoted\"\n"})");
}

}  // namespace
}  // namespace yelt
