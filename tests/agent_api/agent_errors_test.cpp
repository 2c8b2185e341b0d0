/*
 * Tests the agent error helpers: mapping backend error text to agent errors, the scope-denied
 * error and the JSON-RPC error line built from an AgentError.
 */
#include <gtest/gtest.h>

#include "agent_api/methods/protocol/agent_error.h"
#include "agent_api/server/rpc_envelope.h"

namespace yelt {
namespace {

// A prefix matches only in exact case and only when a colon or the end of the text follows it at
// once; lower case, a leading blank, a blank before the colon, empty text and free text all fall
// to retryable export_failed.
TEST(MapBackendError, MapsByExactPrefixBeforeTheFirstColon) {
  struct Case {
    std::string text;
    std::string kind;
    std::string code;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"AUTH_REQUIRED", "auth_required", "agent.auth.required", false},
      {"AUTH_REQUIRED: 请先登录", "auth_required", "agent.auth.required", false},
      {"AUTH_SESSION_EXPIRED: gone", "auth_required", "agent.auth.required", false},
      {"OUTPUT_CONFLICT: 输出已存在: /x", "output_conflict", "agent.export.output_conflict", false},
      {"ARTIFACT_NOT_READY: 没有可导出的产物", "report_not_ready", "agent.artifact.not_ready", true},
      {"EXPORT_SCOPE_MISMATCH: no", "export_scope_mismatch", "agent.export.scope_mismatch", false},
      {"auth_required: lower case", "export_failed", "agent.export.failed", true},
      {" AUTH_REQUIRED: leading blank", "export_failed", "agent.export.failed", true},
      {"AUTH_REQUIRED : blank before colon", "export_failed", "agent.export.failed", true},
      {"", "export_failed", "agent.export.failed", true},
      {"disk full", "export_failed", "agent.export.failed", true},
  };
  for (const auto& c : cases) {
    const AgentError e = map_backend_error(c.text);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.retryable, c.retryable) << c.text;
    // The mapping never fills in details.
    EXPECT_FALSE(e.details) << c.text;
  }
}

TEST(ScopeDeniedError, IgnoresTheCause) {
  // Two different causes give the same error.
  const AgentError a = scope_denied_error(std::make_error_code(std::errc::permission_denied));
  const AgentError b = scope_denied_error(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(a.code, "agent.output.parent_not_found");
  EXPECT_EQ(a.kind, "scope_denied");
  EXPECT_EQ(b.code, a.code);
  EXPECT_FALSE(a.retryable);
}

TEST(ErrorLine, DetailsOnlyWhenTheyAreJson) {
  AgentError plain = make_agent_error("scope_denied", "agent.scope.unknown", false);
  // Keys come out in sorted order, the code is -32000, a missing id is written as null, and the
  // line ends with a newline.
  EXPECT_EQ(error_line(std::nullopt, plain),
            R"({"error":{"code":-32000,"data":{"error_code":"scope_denied","message_key":"agent.scope.unknown",)"
            R"("retryable":false},"message":"agent.scope.unknown"},"id":null,"jsonrpc":"2.0"})"
            "\n");

  AgentError with_details = make_agent_error("capability_unavailable", "agent.input.probe_failed", false);
  // Details are parsed and written again with sorted keys, so "z" then "a" comes out as "a" then
  // "z".
  with_details.details = R"({"z":1,"a":[true]})";
  EXPECT_NE(error_line(std::nullopt, with_details).find(R"("data":{"details":{"a":[true],"z":1},"error_code")"),
            std::string::npos);

  // Bytes before the brace make the details not JSON, so they are left out instead of passed
  // through.
  with_details.details = "\xEF\xBB\xBF{\"a\":1}";
  EXPECT_EQ(error_line(std::nullopt, with_details).find("details"), std::string::npos);

  with_details.details = "not json {";
  // Unparsable details are dropped and the rest of the line is still written.
  EXPECT_EQ(error_line(std::nullopt, with_details).find("details"), std::string::npos);
}

}  // namespace
}  // namespace yelt
