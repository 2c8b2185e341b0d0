/*
 * Checks the request validator against a table of JSON-RPC requests and against the method table
 * it exposes. RulesInOrder pairs each request with the reason code validate_rpc_request should
 * return, or none when it should pass. The other two tests walk agent_method_table(): one compares
 * each row's required and optional param names with a hand-written list, and the other builds
 * requests from each row and expects a full set of names to pass while a dropped required name or
 * an extra name fails.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "agent_api/methods/protocol/request_validation.h"

namespace yelt {
namespace {

// jsonrpc defaults to "2.0", so most cases vary only the id, method or params. std::nullopt leaves
// params absent, while json() sets them to a JSON null; both are refused for system.hello below.
JsonRpcRequest make_request(const json& id, std::string method, std::optional<json> params,
                            std::string version = "2.0") {
  JsonRpcRequest r;
  r.jsonrpc = std::move(version);
  r.id = id;
  r.method = std::move(method);
  r.params = std::move(params);
  return r;
}

// Smallest params system.hello accepts: the table test lists protocol_versions and client as its
// only required names, and it has no optional ones.
const json kHello = {{"protocol_versions", {"1.0"}}, {"client", json::object()}};

TEST(ValidateRpcRequest, RulesInOrder) {
  struct Case {
    const char* name;
    JsonRpcRequest request;
    std::optional<std::string> reason;
  };
  // One past the largest unsigned 64-bit value, so the id check must refuse it while accepting
  // 18446744073709551615 in the "id max" case.
  const json huge = json::parse("18446744073709551616");
  std::string chinese128, chinese129;
  // At three UTF-8 bytes per character, 128 copies are 384 bytes and still pass, so the 128 and
  // 129 cases show the id length limit is not 128 bytes.
  for (int i = 0; i < 128; ++i) chinese128 += "中";
  chinese129 = chinese128 + "中";
  // A bad version outranks a bad id, method and params together. A numeric id passes only as a
  // non-negative integer that fits in 64 bits; 1.0 and 1e2 are refused although their values are
  // whole numbers. A text id must be non-empty. Null, bool, object and array ids are refused.
  // Method names match exactly, including case and blanks. Params must be an object, and required
  // names may hold null, since "close with nulls" passes. A name a method does not list is
  // unknown_param.
  const std::vector<Case> cases = {
      {"passes", make_request(1, "system.hello", kHello), std::nullopt},
      {"version 1.0", make_request(1, "system.hello", kHello, "1.0"), "invalid_jsonrpc_version"},
      {"version with blank", make_request(1, "system.hello", kHello, "2.0 "), "invalid_jsonrpc_version"},
      {"bad version wins over bad id", make_request(-1, "nope", json(), "1.0"), "invalid_jsonrpc_version"},
      {"id 0", make_request(0u, "system.hello", kHello), std::nullopt},
      {"id max", make_request(json::parse("18446744073709551615"), "system.hello", kHello), std::nullopt},
      {"id -1", make_request(-1, "system.hello", kHello), "invalid_request_id"},
      {"id 1.5", make_request(1.5, "system.hello", kHello), "invalid_request_id"},
      {"id 1.0", make_request(json::parse("1.0"), "system.hello", kHello), "invalid_request_id"},
      {"id 1e2", make_request(json::parse("1e2"), "system.hello", kHello), "invalid_request_id"},
      {"id 2^64", make_request(huge, "system.hello", kHello), "invalid_request_id"},
      {"id 128 chars", make_request(chinese128, "system.hello", kHello), std::nullopt},
      {"id 129 chars", make_request(chinese129, "system.hello", kHello), "invalid_request_id"},
      {"id empty text", make_request("", "system.hello", kHello), "invalid_request_id"},
      {"id null", make_request(nullptr, "system.hello", kHello), "invalid_request_id"},
      {"id true", make_request(true, "system.hello", kHello), "invalid_request_id"},
      {"id object", make_request(json::object(), "system.hello", kHello), "invalid_request_id"},
      {"id array", make_request(json::array({1}), "system.hello", kHello), "invalid_request_id"},
      {"capital S", make_request(1, "System.hello", kHello), "method_not_found"},
      {"trailing blank", make_request(1, "events.next ", kHello), "method_not_found"},
      {"desktop-only method", make_request(1, "converter.plan.decide", kHello), "method_not_found"},
      {"params absent", make_request(1, "system.hello", std::nullopt), "invalid_params"},
      {"params null", make_request(1, "system.hello", json()), "invalid_params"},
      {"params array", make_request(1, "system.hello", json::array()), "invalid_params"},
      {"params text", make_request(1, "system.hello", "x"), "invalid_params"},
      {"close without params", make_request(1, "session.close", json::object()), "required_param_missing"},
      {"close with nulls", make_request(1, "session.close", json{{"protocol_version", nullptr}, {"session_id", nullptr}}),
       std::nullopt},
      {"hello with protocol_version",
       make_request(1, "system.hello",
                    json{{"protocol_versions", {"1.0"}}, {"client", json::object()}, {"protocol_version", "1.0"}}),
       "unknown_param"},
      {"open with session_id",
       make_request(1, "session.open",
                    json{{"protocol_version", "1.0"},
                         {"challenge_id", "c"},
                         {"challenge_response", "r"},
                         {"client", json::object()},
                         {"session_id", "s"}}),
       "unknown_param"},
  };
  // Comparing optionals makes a nullopt row fail if any reason comes back; the row name is
  // streamed so a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(validate_rpc_request(c.request), c.reason) << c.name;
}

TEST(ValidateRpcRequest, MethodTableNamesEveryParamOfEveryMethod) {
  // Written out independently of the table in the code, so a misspelt or
  // misplaced param name there is caught.
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"system.hello", {"client protocol_versions", ""}},
      {"session.open", {"challenge_id challenge_response client protocol_version", ""}},
      {"session.resume", {"client protocol_version resume_token session_id", ""}},
      {"session.close", {"protocol_version session_id", ""}},
      {"converter.capabilities.get", {"protocol_version session_id", "if_none_match"}},
      {"converter.auth.status", {"protocol_version session_id", ""}},
      {"converter.input.probe", {"path protocol_version scope_id session_id", "format_hint"}},
      {"events.subscribe", {"protocol_version session_id topics", "after_sequence"}},
      {"events.next", {"protocol_version session_id subscription_id", "after_sequence limit wait_ms"}},
      {"events.unsubscribe", {"protocol_version session_id subscription_id", ""}},
      {"converter.job.get", {"job_id protocol_version session_id", ""}},
      {"converter.job.list", {"protocol_version session_id", "cursor limit"}},
      {"converter.job.retry", {"idempotency_key job_id protocol_version session_id", ""}},
      {"converter.job.cancel", {"job_id protocol_version session_id", ""}},
      {"converter.job.submit", {"approval_id idempotency_key plan_id protocol_version session_id", ""}},
      {"converter.report.get", {"job_id protocol_version session_id", "cursor limit"}},
      {"converter.artifact.get", {"job_id protocol_version session_id", "artifact_id"}},
      {"converter.export.get", {"job_id protocol_version session_id", ""}},
      {"converter.export.prepare",
       {"destination destination_scope_id job_id protocol_version session_id", "overwrite"}},
      {"converter.export.execute",
       {"consent destination destination_scope_id job_id protocol_version session_id", "overwrite"}},
      {"converter.scope.open", {"consent path protocol_version session_id", ""}},
      {"converter.plan.create",
       {"dst_format input input_scope_id output output_scope_id params protocol_version session_id src_format",
        "overwrite"}},
      {"converter.plan.preview", {"plan_id protocol_version session_id", ""}},
      {"converter.plan.approve", {"approval_id decision plan_id protocol_version session_id", ""}},
  };
  // Going through a std::set sorts the names and joins them with single spaces, so the table's
  // order does not matter. An empty list gives "", which matches the "" entries for methods
  // without optional params.
  auto joined = [](const std::vector<const char*>& names) {
    std::set<std::string> sorted(names.begin(), names.end());
    std::string out;
    for (const auto& n : sorted) out += (out.empty() ? "" : " ") + n;
    return out;
  };
  std::map<std::string, std::pair<std::string, std::string>> actual;
  // Keyed by method name, so a repeated row would overwrite an earlier one here; the next test
  // pins the row count at 24, the number of entries in expected.
  for (const auto& m : agent_method_table()) actual[m.method] = {joined(m.required), joined(m.optional)};
  EXPECT_EQ(actual, expected);
}

TEST(ValidateRpcRequest, EveryMethodTakesExactlyItsParams) {
  // 24 matches the entries listed in the previous test, so a row added to the table must be added
  // there too.
  ASSERT_EQ(agent_method_table().size(), 24u);
  for (const auto& m : agent_method_table()) {
    json all = json::object();
    // Required names are set to null because the validator checks only that they are present. This
    // keeps the test free of each handler's value rules.
    for (const char* r : m.required) all[r] = nullptr;
    EXPECT_EQ(validate_rpc_request(make_request(1, m.method, all)), std::nullopt) << m.method;
    // Optional names are added with the value 1, and the request must still pass. The copies below
    // start from this full set, so each failure comes from one change.
    for (const char* o : m.optional) all[o] = 1;
    EXPECT_EQ(validate_rpc_request(make_request(1, m.method, all)), std::nullopt) << m.method;
    for (const char* r : m.required) {
      json missing = all;
      // Removing one required name must give required_param_missing even though every other name
      // is present.
      missing.erase(r);
      EXPECT_EQ(validate_rpc_request(make_request(1, m.method, missing)), "required_param_missing")
          << m.method << " without " << r;
    }
    json extra = all;
    // This name differs from session_id only in the case of one letter. It must be unknown_param,
    // which shows that names match case-sensitively.
    extra["Session_id"] = "x";
    EXPECT_EQ(validate_rpc_request(make_request(1, m.method, extra)), "unknown_param") << m.method;
    // Every method but hello needs protocol_version; all but hello and open need session_id.
    const std::set<std::string> required(m.required.begin(), m.required.end());
    EXPECT_EQ(required.contains("protocol_version"), std::string(m.method) != "system.hello") << m.method;
    EXPECT_EQ(required.contains("session_id"),
              std::string(m.method) != "system.hello" && std::string(m.method) != "session.open")
        << m.method;
  }
}

}  // namespace
}  // namespace yelt
