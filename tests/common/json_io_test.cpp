#include "common/json_io.h"

#include <gtest/gtest.h>

namespace yelt {
namespace {

TEST(JsonIo, DuplicateKeysAreRefusedOnlyWhenAsked) {
  struct Case {
    const char* text;
    bool refused;
  } cases[] = {
      {R"({"a":1,"a":2})", true},
      {R"({"a":1,"\u0061":2})", true},            // same key, escaped
      {R"({"x":{"b":1,"b":2}})", true},           // nested object
      {R"({"x":{"b":1},"y":{"b":2}})", false},    // same key in sibling objects
      {R"([{"a":1},{"a":2}])", false},            // objects in an array
      {R"({"a":1,"A":2})", false},                // keys are case-sensitive
  };
  for (const auto& c : cases) {
    auto strict = parse_json(c.text, true);
    EXPECT_EQ(!strict.ok(), c.refused) << c.text;
    if (c.refused) {
      EXPECT_NE(strict.error().find("duplicate field"), std::string::npos) << strict.error();
    }
    EXPECT_TRUE(parse_json(c.text, false).ok()) << c.text;
    EXPECT_EQ(!parse_ordered_json(c.text, true).ok(), c.refused) << c.text;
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
