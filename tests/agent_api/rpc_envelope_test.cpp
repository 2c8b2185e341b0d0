/*
 * Tests the reading of one request frame and the writing of response lines. read_rpc_request must
 * refuse anything but a single JSON-RPC object with exactly jsonrpc, id, method and optional
 * params: batches, missing or mistyped fields, top-level duplicates, extra members, trailing
 * values, non-JSON leading blanks and nesting of 128 levels. It must accept trailing Unicode white
 * space, 127 levels and duplicates inside params. success_line and error_line write sorted keys
 * ending in a newline, echo the id as spelt and carry replacements of invalid UTF-8.
 */
#include <gtest/gtest.h>

#include "agent_api/server/rpc_envelope.h"

namespace yelt {
namespace {

// The envelope is the first level; params adds the rest, as arrays or objects.
std::string nested(int levels, bool objects = false) {
  // For levels 3 with arrays, the loop runs twice and params becomes [[]]: the envelope plus two
  // arrays. With objects, it becomes {"k":{"k":0}}.
  std::string open, close;
  for (int i = 1; i < levels; ++i) {
    open += objects ? R"({"k":)" : "[";
    close += objects ? "}" : "]";
  }
  return R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + open + (objects && levels > 1 ? "0" : "") + close +
         "}";
}

TEST(ReadRpcRequest, RefusesWhatIsNotOneEnvelope) {
  const std::vector<std::pair<const char*, std::string>> invalid = {
      {"empty", ""},
      {"blanks", "   \t"},
      {"not json", "hello"},
      {"array batch", R"([{"jsonrpc":"2.0","id":1,"method":"m"}])"},
      {"positional", R"(["2.0",1,"m",{}])"},
      {"scalar", "1"},
      {"no id", R"({"jsonrpc":"2.0","method":"m"})"},
      {"no method", R"({"jsonrpc":"2.0","id":1})"},
      {"no jsonrpc", R"({"id":1,"method":"m"})"},
      {"jsonrpc number", R"({"jsonrpc":2,"id":1,"method":"m"})"},
      {"method number", R"({"jsonrpc":"2.0","id":1,"method":7})"},
      {"jsonrpc twice", R"({"jsonrpc":"2.0","jsonrpc":"2.0","id":1,"method":"m"})"},
      {"id twice by escape", R"({"jsonrpc":"2.0","id":1,"\u0069d":2,"method":"m"})"},
      {"extra member", R"({"jsonrpc":"2.0","id":1,"method":"m","extra":0})"},
      {"second value", R"({"jsonrpc":"2.0","id":1,"method":"m"} {})"},
      {"trailing garbage", R"({"jsonrpc":"2.0","id":1,"method":"m"}x)"},
      {"nbsp before", "\xC2\xA0{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}"},
      {"byte-order mark before", "\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}"},
      {"form feed before", "\f{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}"},
      {"128 levels", nested(128)},
      {"128 levels of objects", nested(128, true)},
  };
  // The "id twice by escape" row shows that duplicates are found after escapes are decoded. The
  // leading nbsp, byte-order mark and form feed rows are refused although the same kind of
  // trailing white space is accepted.
  for (const auto& [name, text] : invalid) EXPECT_FALSE(read_rpc_request(text).ok()) << name;
}

TEST(ReadRpcRequest, AcceptsEnvelopesWithTrailingWhiteSpace) {
  const std::vector<std::pair<const char*, std::string>> valid = {
      {"plain", R"({"jsonrpc":"2.0","id":1,"method":"m"})"},
      {"crlf", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}\r\n"},
      {"spaces tab nbsp ideographic", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"} \t\xC2\xA0\xE3\x80\x80\n"},
      {"leading json blanks", " \t{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}"},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"m","params":null})"},
      {"127 levels", nested(127)},
      {"127 levels of objects", nested(127, true)},
      {"nested duplicate keys are the method's business", R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":1,"a":2}})"},
  };
  // Only space and tab appear as accepted leading blanks. A null id reads fine here and is left to
  // the validator.
  for (const auto& [name, text] : valid) EXPECT_TRUE(read_rpc_request(text).ok()) << name;
}

TEST(ReadRpcRequest, KeepsParamsNullApartFromAbsent) {
  auto absent = read_rpc_request(R"({"jsonrpc":"2.0","id":1,"method":"m"})");
  auto null = read_rpc_request(R"({"jsonrpc":"2.0","id":1,"method":"m","params":null})");
  ASSERT_TRUE(absent.ok() && null.ok());
  // Absent params stays an empty optional, and a null params holds JSON null, so the validator
  // receives two different inputs.
  EXPECT_FALSE(absent->params);
  ASSERT_TRUE(null->params);
  EXPECT_TRUE(null->params->is_null());
}

TEST(ResponseLines, ExactBytesWithSortedKeysAndEscapes) {
  auto request = read_rpc_request(R"({"method":"m","id":"a\"b\\c","jsonrpc":"2.0"})");
  ASSERT_TRUE(request.ok());
  const json result = {{"zeta", "tab\there/slash\x7f"}, {"alpha", {{"b", 1}, {"a", "\x01"}}}, {"中", "é"}};
  EXPECT_EQ(success_line(*request, result),
            "{\"id\":\"a\\\"b\\\\c\",\"jsonrpc\":\"2.0\",\"result\":{\"alpha\":{\"a\":\"\\u0001\",\"b\":1},"
            "\"zeta\":\"tab\\there/slash\x7f\",\"中\":\"é\"}}\n");
}

TEST(ResponseLines, InvalidUtf8InTheFrameIsReplaced) {
  auto request = read_rpc_request("{\"jsonrpc\":\"2.0\",\"id\":\"x\xFFy\",\"method\":\"m\"}");
  ASSERT_TRUE(request.ok());
  // The invalid byte in the id is replaced by the three-byte replacement character, and the flag
  // records that the reader made the change.
  EXPECT_EQ(request->id.get<std::string>(), "x\xEF\xBF\xBDy");
  EXPECT_TRUE(request->replaced_invalid_utf8);
  // A U+FFFD the agent wrote itself is no replacement.
  auto written = read_rpc_request("{\"jsonrpc\":\"2.0\",\"id\":\"x\xEF\xBF\xBDy\",\"method\":\"m\"}");
  ASSERT_TRUE(written.ok());
  EXPECT_FALSE(written->replaced_invalid_utf8);
  // The error line uses code -32000, puts error_code, message_key and retryable under data, and
  // repeats the message key as message.
  EXPECT_EQ(error_line(std::optional(*request), make_agent_error("protocol_incompatible",
                                                                 "agent.protocol.invalid_request", false)),
            "{\"error\":{\"code\":-32000,\"data\":{\"error_code\":\"protocol_incompatible\",\"message_key\":"
            "\"agent.protocol.invalid_request\",\"retryable\":false},\"message\":\"agent.protocol.invalid_request\"},"
            "\"id\":\"x\xEF\xBF\xBDy\",\"jsonrpc\":\"2.0\"}\n");
}

TEST(ResponseLines, EchoesTheIdAsSpelt) {
  // Reading accepts ids that the validator would refuse. Numbers are echoed with their original
  // spelling, and an object id is rewritten with sorted keys.
  for (const std::string id : {"1.5", "1e2", "18446744073709551616", "-1", "-0", "{\"b\":[1,2],\"a\":null}"}) {
    auto request = read_rpc_request(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"m"})");
    ASSERT_TRUE(request.ok()) << id;
    const std::string line = error_line(std::optional(*request), make_agent_error("k", "agent.x.y", false));
    const std::string expected_id = id[0] == '{' ? R"({"a":null,"b":[1,2]})" : id;
    EXPECT_NE(line.find(",\"id\":" + expected_id + ",\"jsonrpc\""), std::string::npos) << line;
  }
}

TEST(TrimTrailingWhiteSpace, StopsAtTheFirstOtherCharacter) {
  // ASCII blanks and the trailing multi-byte white space are all removed.
  EXPECT_EQ(trim_trailing_white_space("a \t\r\n\xC2\x85\xE2\x80\xA8"), "a");
  EXPECT_EQ(trim_trailing_white_space(" \n"), "");
  // A multi-byte character before the blank is kept whole, and a string of only white space trims
  // to empty.
  EXPECT_EQ(trim_trailing_white_space("\xE4\xB8\xAD "), "\xE4\xB8\xAD");
  // U+200B ZERO WIDTH SPACE is not White_Space.
  EXPECT_EQ(trim_trailing_white_space("a\xE2\x80\x8B"), "a\xE2\x80\x8B");
}

}  // namespace
}  // namespace yelt
