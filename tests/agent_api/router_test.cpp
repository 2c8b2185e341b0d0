/*
 * Drives route_agent_request end to end against agent state opened in the fixture, with pairing
 * tickets, sessions and recorded jobs kept in that state across the calls of one test. Each call
 * passes an explicit time value, so expiry edges can be stepped exactly. The flow under test runs
 * as follows: system.hello checks versions and the peer, start_pairing issues a challenge,
 * session.open answers it for a session id and resume token, session.resume extends the session,
 * and other session methods need a supported version and a live session before their handler runs.
 * A poisoned session lock turns valid requests into a retryable error.
 */
#include <gtest/gtest.h>

#include <map>

#include "agent_api/methods/protocol/method_table.h"
#include "agent_api/methods/access/pairing.h"
#include "agent_api/methods/protocol/request_validation.h"
#include "agent_api/methods/protocol/router.h"
#include "agent_api/methods/protocol/session_dispatch.h"
#include "agent_test_client.h"

namespace yelt {
namespace {

using testing::client_identity;

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // State is opened from paths under this test's private temp directory with a NullJobHost. The
    // engine path named no-engine is what the capabilities test later sees as a manifest with
    // available false.
    auto opened = open_agent_state((runtime_.temp() / "no-engine").string(), ".",
                                   (runtime_.temp() / "jobs.sqlite3").string(),
                                   std::make_shared<testing::NullJobHost>());
    ASSERT_TRUE(opened.ok()) << opened.error();
    state_ = *opened;
  }

  // Every request uses id 7 and version "2.0", so only the method, params and time vary; the hello
  // test checks that id 7 is echoed back.
  AgentResult<JsonRpcResponse> route(const std::string& method, const json& params, int64_t now) {
    JsonRpcRequest r;
    r.jsonrpc = "2.0";
    r.id = 7;
    r.method = method;
    r.params = params;
    return route_agent_request(*state_, r, now);
  }

  // Collapses an answer to "ok" or its error code, so tables of cases can compare one string.
  static std::string code_of(const AgentResult<JsonRpcResponse>& answer) {
    return answer ? std::string("ok") : answer.error().code;
  }

  // The caller picks the response, so the same builder sends both the issued code and wrong ones.
  json open_params(const PairingTicket& t, const std::string& response) {
    return {{"protocol_version", "1.0"},
            {"challenge_id", t.challenge_id},
            {"challenge_response", response},
            {"client", client_identity()}};
  }

  testing::PrivateRuntime runtime_;
  // Shared pointer so a test can swap in state opened with another job host, as the handler test
  // does.
  std::shared_ptr<AgentState> state_;
};

// protocol_versions must be an array, since a string or an object gives version_missing. The cases
// accept "1.0" even next to "0.9", but refuse "1.0 ", the number 1.0 and an empty list. client
// must be an object with a text product_id, or it is identity_missing. The product id is compared
// exactly: a case change, a shorter prefix or a longer string is not_allowed.
TEST_F(RouterTest, HelloChecksVersionsThenProduct) {
  const json client = client_identity();
  struct Case {
    json params;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{{"protocol_versions", {"0.9", "1.0"}}, {"client", client}}, "ok"},
      {{{"protocol_versions", {"1.0 "}}, {"client", client}}, "agent.protocol.version_unsupported"},
      {{{"protocol_versions", {1.0}}, {"client", client}}, "agent.protocol.version_unsupported"},
      {{{"protocol_versions", json::array()}, {"client", client}}, "agent.protocol.version_unsupported"},
      {{{"protocol_versions", "1.0"}, {"client", client}}, "agent.protocol.version_missing"},
      {{{"protocol_versions", {{"v", "1.0"}}}, {"client", client}}, "agent.protocol.version_missing"},
      {{{"protocol_versions", {"1.0"}}, {"client", json::object()}}, "agent.peer.identity_missing"},
      {{{"protocol_versions", {"1.0"}}, {"client", {{"product_id", 5}}}}, "agent.peer.identity_missing"},
      {{{"protocol_versions", {"1.0"}}, {"client", "x"}}, "agent.peer.identity_missing"},
      {{{"protocol_versions", {"1.0"}}, {"client", {{"product_id", "COM.TELVARO.DESKTOP"}}}}, "agent.peer.not_allowed"},
      {{{"protocol_versions", {"1.0"}}, {"client", {{"product_id", "com.telvaro.deskto"}}}}, "agent.peer.not_allowed"},
      {{{"protocol_versions", {"1.0"}}, {"client", {{"product_id", "com.telvaro.desktopX"}}}}, "agent.peer.not_allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(route("system.hello", c.params, 100)), c.code) << c.params;

  // The first case is repeated to pin the whole result text. to_json_text writes keys sorted, and
  // the reply states that pairing and a session are required and that frames are limited to
  // 1048576 bytes.
  auto hello = route("system.hello", cases[0].params, 100);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->id, 7);
  EXPECT_EQ(to_json_text(hello->result),
            R"({"authentication":{"pairing_required":true,"session_required":true},"limits":{"max_frame_bytes":1048576},)"
            R"("protocol_version":"1.0","server":{"product_id":"com.yelt.converter"}})");
}

// A wrong response uses up the challenge. The later attempt with the right code gets
// challenge_unknown, not ok.
TEST_F(RouterTest, OneAttemptPerChallenge) {
  auto ticket = start_pairing(*state_, 1000);
  ASSERT_TRUE(ticket.ok()) << ticket.error();
  // Whatever code was issued, this picks a different six-digit string, so the first attempt is
  // sure to be wrong.
  const std::string wrong = ticket->code == "000000" ? "000001" : "000000";
  EXPECT_EQ(code_of(route("session.open", open_params(*ticket, wrong), 1000)), "agent.pairing.challenge_invalid");
  EXPECT_EQ(code_of(route("session.open", open_params(*ticket, ticket->code), 1000)),
            "agent.pairing.challenge_unknown");
}

// Each case spoils one field of an otherwise good request. An empty client object is not_allowed
// here, unlike hello's identity_missing, and a numeric challenge_response counts as missing.
TEST_F(RouterTest, OpenChecksInOrder) {
  auto ticket = start_pairing(*state_, 1000);
  ASSERT_TRUE(ticket.ok());
  json p = open_params(*ticket, ticket->code);
  struct Case {
    const char* key;
    json value;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"protocol_version", "1.1", "agent.protocol.version_unsupported"},
      {"protocol_version", 1.0, "agent.protocol.version_unsupported"},
      {"client", json::object(), "agent.peer.not_allowed"},
      {"client", {{"product_id", "other"}}, "agent.peer.not_allowed"},
      {"challenge_id", 5, "agent.pairing.challenge_missing"},
      {"challenge_response", nullptr, "agent.pairing.response_missing"},
      {"challenge_response", 123456, "agent.pairing.response_missing"},
      {"challenge_id", "0123", "agent.pairing.challenge_unknown"},
  };
  for (const auto& c : cases) {
    json bad = p;
    bad[c.key] = c.value;
    // The challenge_id of "0123" names no ticket, so it cannot use up the real one.
    EXPECT_EQ(code_of(route("session.open", bad, 1000)), c.code) << c.key << "=" << c.value;
  }
  // None of the refused attempts named the challenge, so it is still good.
  EXPECT_EQ(code_of(route("session.open", p, 1000)), "ok");
}

TEST_F(RouterTest, ChallengeIsGoodInItsExpirySecond) {
  // Three tickets issued at 940 that share the same expiry.
  auto early = start_pairing(*state_, 940);  // expires at 1000
  auto late = start_pairing(*state_, 940);
  auto purged = start_pairing(*state_, 940);
  ASSERT_TRUE(early.ok() && late.ok() && purged.ok());
  // At exactly 1000 the ticket still opens, while at 1001 the second ticket is challenge_invalid.
  // It is still stored, just expired.
  EXPECT_EQ(code_of(route("session.open", open_params(*early, early->code), 1000)), "ok");
  EXPECT_EQ(code_of(route("session.open", open_params(*late, late->code), 1001)), "agent.pairing.challenge_invalid");
  // Issuing a new ticket at 1000 purges the third, so it is then challenge_unknown rather than
  // invalid.
  ASSERT_TRUE(start_pairing(*state_, 1000).ok());  // purges what expires at or before 1000
  EXPECT_EQ(code_of(route("session.open", open_params(*purged, purged->code), 1000)),
            "agent.pairing.challenge_unknown");
}

TEST_F(RouterTest, SessionLifetimeResumeAndClose) {
  auto ticket = start_pairing(*state_, 5000);
  ASSERT_TRUE(ticket.ok());
  // Opening at 5000 gives expires_at 5900, that is 900 later. The session id is "ses-" plus the
  // challenge id, and the resume token starts with "resume-".
  auto opened = route("session.open", open_params(*ticket, ticket->code), 5000);
  ASSERT_TRUE(opened.ok()) << opened.error().code;
  const json& r = opened->result;
  const std::string sid = r["session_id"];
  const std::string token = r["resume_token"];
  EXPECT_EQ(sid, "ses-" + ticket->challenge_id);
  EXPECT_EQ(r["expires_at"], 5900);
  EXPECT_EQ(r["protocol_version"], "1.0");
  EXPECT_EQ(token.rfind("resume-", 0), 0u);

  const json caps = {{"protocol_version", "1.0"}, {"session_id", sid}, {"if_none_match", "etag"}};
  // A call at exactly the expiry second still succeeds.
  auto at_expiry = route("converter.capabilities.get", caps, 5900);
  ASSERT_TRUE(at_expiry.ok());
  EXPECT_EQ(at_expiry->result["manifest"], (json{{"available", false}, {"engine_id", "yelt-cli"}}));

  const json resume = {{"protocol_version", "1.0"}, {"session_id", sid}, {"resume_token", token},
                       {"client", client_identity()}};
  json wrong = resume;
  wrong["resume_token"] = token + "x";
  // A token that differs by one trailing character is resume_invalid, and a non-text token is
  // resume_missing.
  EXPECT_EQ(code_of(route("session.resume", wrong, 5900)), "agent.session.resume_invalid");
  json no_token = resume;
  no_token["resume_token"] = 1;
  EXPECT_EQ(code_of(route("session.resume", no_token, 5900)), "agent.session.resume_missing");
  // Resuming at 5900 moves the expiry to 6800 (5900 + 900). A call at 6800 works, and at 6801 both
  // ordinary calls and resume itself report expired.
  auto resumed = route("session.resume", resume, 5900);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->result, (json{{"protocol_version", "1.0"}, {"session_id", sid}, {"expires_at", 6800}}));
  EXPECT_EQ(code_of(route("converter.capabilities.get", caps, 6800)), "ok");
  EXPECT_EQ(code_of(route("converter.capabilities.get", caps, 6801)), "agent.session.expired");
  EXPECT_EQ(code_of(route("session.resume", resume, 6801)), "agent.session.expired");
}

// The session opened at 0 expires at 900. A refused resume at 900 must not extend it, so the call
// at 901 finds it expired.
TEST_F(RouterTest, WrongResumeTokenLeavesTheExpiry) {
  auto ticket = start_pairing(*state_, 0);
  auto opened = route("session.open", open_params(*ticket, ticket->code), 0);
  ASSERT_TRUE(opened.ok());
  const std::string sid = opened->result["session_id"];
  const json bad = {{"protocol_version", "1.0"}, {"session_id", sid}, {"resume_token", "resume-0-0"},
                    {"client", client_identity()}};
  EXPECT_EQ(code_of(route("session.resume", bad, 900)), "agent.session.resume_invalid");
  EXPECT_EQ(code_of(route("converter.capabilities.get", {{"protocol_version", "1.0"}, {"session_id", sid}}, 901)),
            "agent.session.expired");
}

TEST_F(RouterTest, CloseIgnoresTheVersionAndClosesOnce) {
  auto ticket = start_pairing(*state_, 0);
  auto opened = route("session.open", open_params(*ticket, ticket->code), 0);
  ASSERT_TRUE(opened.ok());
  // protocol_version holds the number 3, yet close succeeds, because close does not check the
  // version value.
  const json close = {{"protocol_version", 3}, {"session_id", opened->result["session_id"]}};
  auto closed = route("session.close", close, 10);
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->result, (json{{"closed", true}}));
  // The same session closed a second time reads as expired, and a null session_id reads as
  // session.missing.
  EXPECT_EQ(code_of(route("session.close", close, 10)), "agent.session.expired");
  EXPECT_EQ(code_of(route("session.close", {{"protocol_version", "1.0"}, {"session_id", nullptr}}, 10)),
            "agent.session.missing");
}

TEST_F(RouterTest, SessionMethodsAreCheckedBeforeDispatch) {
  auto ticket = start_pairing(*state_, 0);
  auto opened = route("session.open", open_params(*ticket, ticket->code), 0);
  ASSERT_TRUE(opened.ok());
  const std::string sid = opened->result["session_id"];
  const json job = {{"protocol_version", "1.0"}, {"session_id", sid}, {"job_id", "job-1"}};
  json v = job;
  v["protocol_version"] = "2.0";
  // A live session with an unsupported version is refused before any lookup of the job.
  EXPECT_EQ(code_of(route("converter.job.get", v, 1)), "agent.protocol.version_unsupported");
  json s = job;
  s["session_id"] = 12;
  // A non-text session id is session.missing, and unknown text is session.expired.
  EXPECT_EQ(code_of(route("converter.job.get", s, 1)), "agent.session.missing");
  s["session_id"] = "ses-unknown";
  EXPECT_EQ(code_of(route("converter.job.get", s, 1)), "agent.session.expired");
  // A live session reaches the dispatcher.
  EXPECT_EQ(code_of(route("converter.job.get", job, 1)), "agent.job.not_found");
  // The probe names an unknown session and gets expired, before its scope or path is looked at.
  const json probe = {{"protocol_version", "1.0"}, {"session_id", "nope"}, {"scope_id", "s"}, {"path", "p"}};
  EXPECT_EQ(code_of(route("converter.input.probe", probe, 1)), "agent.session.expired");
}

TEST_F(RouterTest, EverySessionMethodReachesItsOwnHandler) {
  // A job host with one job whose answers tell the job methods apart.
  class OneJobHost : public testing::NullJobHost {
    // The three overrides give job.get, job.retry and artifact.get different statuses, so each
    // answer shows which handler ran.
    Result<std::optional<json>> host_get_job(const std::string&) override {
      return std::optional<json>(json{{"job_id", "j"}, {"status", "queued"}});
    }
    Result<std::optional<json>> host_retry_job(const std::string&) override {
      return std::optional<json>(json{{"job_id", "j"}, {"status", "failed"}});
    }
    Result<std::optional<json>> host_job_artifact(const std::string&) override {
      return std::optional<json>(json{{"job_id", "j"}, {"status", "ready"}, {"output", nullptr}});
    }
  };
  // This reopens state on the same temp paths with OneJobHost. The account host and the job "j"
  // recorded for the new session back the job, report and export cases.
  auto opened_state = open_agent_state((runtime_.temp() / "no-engine").string(), ".",
                                       (runtime_.temp() / "jobs.sqlite3").string(), std::make_shared<OneJobHost>());
  ASSERT_TRUE(opened_state.ok()) << opened_state.error();
  state_ = *opened_state;
  ASSERT_TRUE(install_account_host(*state_, std::make_shared<testing::NullAccountHost>()));
  auto ticket = start_pairing(*state_, 0);
  auto opened = route("session.open", open_params(*ticket, ticket->code), 0);
  ASSERT_TRUE(opened.ok());
  const std::string sid = opened->result["session_id"];
  ASSERT_TRUE(record_agent_job(*state_, sid, "j"));
  // Params that only the method's own handler answers this way.
  struct Case {
    json params;
    std::string answer;  // an error code, or the result as text
  };
  // Each entry holds params that only that method's handler answers this way. The session and
  // version names are added in the loop below.
  const std::map<std::string, Case> cases = {
      {"events.subscribe", {{{"topics", 5}}, "agent.events.topics_invalid"}},
      {"events.next", {{{"subscription_id", "sub-none"}}, "agent.events.subscription_unknown"}},
      {"events.unsubscribe", {{{"subscription_id", "sub-none"}}, R"({"unsubscribed":false})"}},
      {"converter.auth.status", {json::object(), R"({"authenticated":false})"}},
      {"converter.plan.create",
       {{{"input", "a"}, {"output", "b"}, {"input_scope_id", "s"}, {"output_scope_id", "s"}, {"src_format", "x"},
         {"dst_format", "y"}, {"params", json::object()}},
        "agent.plan.direction_unavailable"}},
      {"converter.plan.preview", {{{"plan_id", "plan-none"}}, "agent.plan.not_found"}},
      {"converter.plan.approve",
       {{{"plan_id", "p"}, {"approval_id", "a"}, {"decision", "approved"}}, "agent.approval.host_required"}},
      {"converter.job.get", {{{"job_id", "j"}}, R"({"status":"queued"})"}},
      {"converter.job.list", {json::object(), R"({"next_cursor":null})"}},
      {"converter.job.retry", {{{"job_id", "j"}, {"idempotency_key", "k"}}, R"({"status":"failed"})"}},
      {"converter.job.cancel", {{{"job_id", "j"}}, "agent.job.cannot_cancel"}},
      {"converter.job.submit",
       {{{"plan_id", "p"}, {"approval_id", "a"}, {"idempotency_key", ""}}, "agent.job.idempotency_invalid"}},
      {"converter.report.get", {{{"job_id", "j"}}, "agent.report.not_ready"}},
      {"converter.artifact.get", {{{"job_id", "j"}}, "agent.artifact.missing"}},
      {"converter.export.get", {{{"job_id", "j"}}, "agent.auth.required"}},
      {"converter.export.prepare",
       {{{"job_id", "not-owned"}, {"destination_scope_id", "s"}, {"destination", "d"}}, "agent.job.not_found"}},
      {"converter.export.execute",
       {{{"job_id", "not-owned"}, {"destination_scope_id", "s"}, {"destination", "d"}, {"consent", true}},
        "agent.job.not_found"}},
      {"converter.scope.open", {{{"path", "/"}, {"consent", false}}, "agent.scope.consent_required"}},
  };
  // One case per session method, so a method added to that road needs a case here.
  ASSERT_EQ(cases.size(), kSessionMethodCount);

  size_t session_rows = 0;
  ASSERT_EQ(agent_method_table().size(), kAgentMethodCount);
  for (const AgentMethod& m : agent_method_table()) {
    // Lookup by name must return this very row, so no earlier row shares the name.
    EXPECT_EQ(find_agent_method(m.method), &m) << m.method << " is listed once";
    // Only session-road rows carry a handler. Hello and the open, resume and close methods are
    // answered by the router itself.
    EXPECT_EQ(m.handler != nullptr, m.road == MethodRoad::kSession) << m.method;
    if (m.road != MethodRoad::kSession) continue;
    ++session_rows;
    const auto found = cases.find(m.method);
    ASSERT_NE(found, cases.end()) << m.method << " is a session method without a case here";
  }
  EXPECT_EQ(session_rows, kSessionMethodCount);

  for (const auto& [method, c] : cases) {
    json params = c.params;
    params["protocol_version"] = "1.0";
    params["session_id"] = sid;
    auto answer = route(method, params, 1);
    const std::string got = answer ? to_json_text(answer->result) : answer.error().code;
    // An answer starting with "{" is a fragment of the result: only its keys are compared, so
    // extra result fields do not fail the case.
    if (c.answer.starts_with("{")) {
      ASSERT_TRUE(answer) << method << ": " << got;
      const json expected = json::parse(c.answer);
      for (const auto& [key, value] : expected.items()) EXPECT_EQ(answer->result[key], value) << method;
    } else {
      EXPECT_EQ(got, c.answer) << method;
    }
    // The same request of a session that is gone never reaches a handler.
    params["session_id"] = "ses-gone";
    // The same request is sent again for a session that is gone.
    EXPECT_EQ(code_of(route(method, params, 1)), "agent.session.expired") << method;
  }
}

TEST_F(RouterTest, PoisonedSessionLockAfterValidation) {
  // Poisoning the session lock shows which requests reach it.
  state_->pairing_sessions.poison_for_testing();
  // Empty params for hello and an unknown method are refused as invalid_request, so validation
  // runs before the lock is taken.
  EXPECT_EQ(code_of(route("system.hello", json::object(), 0)), "agent.protocol.invalid_request");
  EXPECT_EQ(code_of(route("no.such", json::object(), 0)), "agent.protocol.invalid_request");
  for (const char* method : {"system.hello", "session.close", "converter.job.get", "converter.input.probe"}) {
    json params = json::object();
    for (const auto& m : agent_method_table()) {
      if (method == std::string(m.method)) {
        // Every required name is filled with "x", so each request passes validation and reaches
        // the poisoned lock.
        for (const char* r : m.required) params[r] = "x";
      }
    }
    auto answer = route(method, params, 0);
    ASSERT_FALSE(answer.ok()) << method;
    // All four, including hello and close, report state_unavailable with kind session_expired and
    // retryable set.
    EXPECT_EQ(answer.error().code, "agent.session.state_unavailable") << method;
    EXPECT_EQ(answer.error().kind, "session_expired");
    EXPECT_TRUE(answer.error().retryable);
  }
  auto pairing = start_pairing(*state_, 0);
  // Pairing shares the poisoned state, so issuing a ticket fails with a plain message.
  ASSERT_FALSE(pairing.ok());
  EXPECT_EQ(pairing.error(), "pairing state is poisoned");
}

}  // namespace
}  // namespace yelt
