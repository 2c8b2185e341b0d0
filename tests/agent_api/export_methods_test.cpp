// Scope consent and the export methods through the router, over a real job
// store, the real account host and the account state signed in or out.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_api/methods/access/path_scopes.h"
#include "agent_api/methods/protocol/router.h"
#include "agent_api/server/rpc_envelope.h"
#include "agent_host_fixture.h"
#include "auth/auth_state.h"
#include "common/clock.h"
#include "shell/agent_adapters/account_host.h"
#include "support/job_fixture.h"
#include "support/signed_in.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::text_of;
using testing::write_file;

class ExportMethods : public testing::AgentHostTest {
 protected:
  void SetUp() override {
    AgentHostTest::SetUp();
    // The account host shares `auth_` with this fixture, so a later `sign_in()` changes what the
    // export methods see as the signed-in account without reinstalling anything.
    ASSERT_TRUE(install_account_host(*state_, std::make_shared<DesktopAccountHost>(store_, auth_)));
    // Every call in a test uses this one instant, so a granted scope never expires mid-test; a
    // scope opened at `now_` answers `expires_at` = `now_` + 1800.
    now_ = unix_now();
    session_ = open_session(now_);
    ASSERT_FALSE(session_.empty());
    // Canonical so that expected paths match the scope root, which the scope records in canonical
    // form (see the `root` check in the first test).
    out_ = fs::canonical(dir_.path()) / "out";
    fs::create_directories(out_);
    // `keep.txt` is the only entry `out_` starts with, so `entries(out_) == 1` means nothing was
    // written; its unchanged text shows nothing was replaced.
    write_file(out_ / "keep.txt", "the user's own file");
    // Destination of every export unless a test grants another folder; most cases pass this id as
    // `destination_scope_id`.
    out_scope_ = grant(out_);
    // "job-1" is ready and exportable; "job-run" stays running, which the tests use for the
    // not-ready refusal.
    ready_job("job-1", "ready");
    ready_job("job-run", "running");
  }

  std::string grant(const fs::path& path) {
    auto granted = grant_scope(*state_, path.string(), now_);
    EXPECT_TRUE(granted) << granted.error();
    // On failure this records a non-fatal expectation and returns an empty id, which export then
    // refuses as `destination_invalid`.
    return granted ? granted->scope_id : std::string();
  }

  // A job of this session whose private output is a glb file.
  void ready_job(const std::string& id, const std::string& status) {
    testing::plant_job_with_output(raw_, store_->workspace_root, id, {.status = status});
    // Binds the job to this session; a job bound only to another session is answered as not found.
    ASSERT_TRUE(record_agent_job(*state_, session_, id));
  }

  // The default subject "user-42" is what `export_events.subject_id` is expected to hold after an
  // export.
  void sign_in(const std::string& subject = "user-42") {
    testing::SignedIn who;
    who.subject = subject;
    testing::sign_in(*auth_, who);
  }

  // The params of prepare and execute; members of `extra` win.
  json destination(const std::string& path, const json& extra = json::object()) {
    // `update` overwrites keys already present, so `destination("a.glb", {{"job_id", ""}})` sends
    // job_id "" with the default scope and destination.
    json params = {{"job_id", "job-1"}, {"destination_scope_id", out_scope_}, {"destination", path}};
    params.update(extra);
    return params;
  }

  AgentResult<JsonRpcResponse> execute(const std::string& path, json extra = json::object()) {
    // Consent defaults to `true` only when the caller gave none, so refusal tests can still send
    // "true", 1 or false.
    if (!extra.contains("consent")) extra["consent"] = true;
    return call(session_, "converter.export.execute", destination(path, std::move(extra)), now_);
  }

  int64_t audits(const std::string& method) {
    // Counts audit rows for one method name; callers pass only fixed method literals.
    return count("SELECT COUNT(*) FROM audit_events WHERE method='" + method + "'");
  }
  int64_t export_events() { return count("SELECT COUNT(*) FROM export_events"); }
  // Counts only the folder's direct children, not the whole tree, so a created `sub` folder counts
  // as one entry.
  size_t entries(const fs::path& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  std::shared_ptr<AuthState> auth_ = std::make_shared<AuthState>("http://127.0.0.1:9");
  int64_t now_ = 0;
  std::string session_;
  fs::path out_;
  std::string out_scope_;
};

TEST_F(ExportMethods, ScopeOpenNeedsConsentAndAUsablePath) {
  // A trailing space in the folder name shows that scope open does not trim the path.
  fs::create_directories(dir_ / "spaced ");
  fs::create_directories(dir_ / "real");
  // "link" points at a real folder, yet opening it as a scope is refused with `open_failed`.
  fs::create_symlink(dir_ / "real", dir_ / "link");
  struct Case {
    const char* name;
    json consent;
    json path;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"consent as text", "true", (dir_ / "real").string(), "agent.scope.consent_required"},
      {"consent as number", 1, (dir_ / "real").string(), "agent.scope.consent_required"},
      {"consent false", false, (dir_ / "real").string(), "agent.scope.consent_required"},
      {"blank path", true, " \t ", "agent.scope.path_invalid"},
      {"ideographic space only", true, "\u3000", "agent.scope.path_invalid"},
      {"path not a text", true, 5, "agent.scope.path_invalid"},
      {"path too long", true, (dir_ / std::string(4097, 'p')).string().substr(0, 4097), "agent.scope.path_invalid"},
      {"missing path", true, (dir_ / "none").string(), "agent.scope.open_failed"},
      {"link as the path", true, (dir_ / "link").string(), "agent.scope.open_failed"},
      // Trimmed, this would name a folder that does not exist.
      {"surrounding spaces kept", true, (dir_ / "spaced ").string(), "ok"},
  };
  // Of the ten cases only "surrounding spaces kept" is granted, so the scope table must grow by
  // exactly one.
  const int64_t scopes_before = static_cast<int64_t>((*state_->scopes.lock())->size());
  for (const auto& c : cases) {
    auto answer = call(session_, "converter.scope.open", json{{"path", c.path}, {"consent", c.consent}}, now_);
    // `code_of` yields "ok" for a success, so one column covers both outcomes.
    ASSERT_EQ(code_of(answer), c.code) << c.name;
    if (!answer) {
      EXPECT_EQ(answer.error().kind, "scope_denied") << c.name;
      EXPECT_FALSE(answer.error().retryable) << c.name;
    }
  }
  // The nine refusals left the scope table untouched.
  EXPECT_EQ(static_cast<int64_t>((*state_->scopes.lock())->size()), scopes_before + 1);
  EXPECT_EQ(audits("converter.scope.open"), 1) << "one audit row per granted scope, none for a refusal";

  // A second grant of the same folder, to check the exact result shape and what is stored for it.
  auto granted = call(session_, "converter.scope.open", json{{"path", (dir_ / "spaced ").string()}, {"consent", true}},
                      now_);
  ASSERT_TRUE(granted);
  const std::string scope_id = granted->result["scope_id"];
  // The result holds only the id and expiry; with `now_` = T, `expires_at` is T + 1800.
  EXPECT_EQ(granted->result, (json{{"scope_id", scope_id}, {"expires_at", now_ + 1800}}));
  // The stored root is canonical and keeps the trailing space.
  EXPECT_EQ((*state_->scopes.lock())->at(scope_id).root, (fs::canonical(dir_.path()) / "spaced ").string());
  // The audit summary names the folder by its last component only, never by its full path.
  EXPECT_EQ(text_of(raw_, "SELECT object_id||' '||summary_json FROM audit_events ORDER BY event_id DESC LIMIT 1"),
            scope_id + " {\"path_name\":\"spaced \"}");
}

TEST_F(ExportMethods, PrepareDescribesTheArtifactAndTheSignIn) {
  // `sub` must exist for "sub/../city.glb" to resolve; it also makes `out_` hold two entries.
  fs::create_directories(out_ / "sub");
  // Prepare works while signed out and reports `requires_auth` true instead of refusing.
  auto signed_out = call(session_, "converter.export.prepare", destination("sub/../city.glb"), now_);
  ASSERT_TRUE(signed_out) << signed_out.error().code;
  // The destination is reported by name only, "city.glb" after resolving "sub/../", with no folder
  // path.
  EXPECT_EQ(signed_out->result, (json{{"job_id", "job-1"},
                                      {"status", "ready"},
                                      {"to", "glb"},
                                      {"input_name", "city.obj"},
                                      {"artifact_name", "city.glb"},
                                      {"is_directory", false},
                                      {"previewable", true},
                                      {"exportable", true},
                                      {"destination_name", "city.glb"},
                                      {"destination_scope_id", out_scope_},
                                      {"requires_auth", true},
                                      {"consent_required", true}}));
  sign_in();
  auto signed_in = call(session_, "converter.export.prepare", destination("city.glb", {{"overwrite", true}}), now_);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->result["requires_auth"], false);
  // Both prepares are audited, signed out and signed in; the first destination "sub/../city.glb"
  // is recorded by its resolved name, so the rows read alike.
  EXPECT_EQ(audits("converter.export.prepare"), 2);
  EXPECT_EQ(text_of(raw_, "SELECT object_id||' '||summary_json FROM audit_events WHERE method='converter.export.prepare'"),
            "job-1 {\"destination_name\":\"city.glb\"}");
  // Two entries: `keep.txt` and the `sub` folder created above.
  EXPECT_EQ(entries(out_), 2u) << "prepare writes nothing";

  // "job-run" is still running: the refusal is retryable, unlike the scope and destination
  // refusals.
  auto not_ready = call(session_, "converter.export.prepare", destination("city.glb", {{"job_id", "job-run"}}), now_);
  ASSERT_EQ(code_of(not_ready), "agent.artifact.not_ready");
  EXPECT_EQ(not_ready.error().kind, "report_not_ready");
  EXPECT_TRUE(not_ready.error().retryable);
}

// Refusals common to prepare and execute, checked before anything else.
TEST_F(ExportMethods, JobAndDestinationRefusals) {
  // Signed in so that execute cannot answer `auth_required` instead of the refusal under test.
  sign_in();
  ready_job("job-other", "ready");
  const std::string other_session = open_session(now_);
  // "job-theirs" belongs only to the other session, so this session gets the same not_found as for
  // an unknown id.
  ASSERT_TRUE(record_agent_job(*state_, other_session, "job-theirs"));
  struct Case {
    const char* name;
    json params;
    std::string code;
  };
  // With the leading "/", the destination is 4097 bytes long.
  const std::string long_name(4097 - 1, 'd');
  const std::vector<Case> cases = {
      {"empty job id", destination("a.glb", {{"job_id", ""}}), "agent.job.not_found"},
      {"job id not a text", destination("a.glb", {{"job_id", 7}}), "agent.job.not_found"},
      {"job of another session", destination("a.glb", {{"job_id", "job-theirs"}}), "agent.job.not_found"},
      {"empty scope id", destination("a.glb", {{"destination_scope_id", ""}}), "agent.export.destination_invalid"},
      {"blank destination", destination(" \u00a0 "), "agent.export.destination_invalid"},
      {"destination not a text", destination("a.glb", {{"destination", 3}}), "agent.export.destination_invalid"},
      // Refused on its length before the (unknown) scope is looked at.
      {"4097 bytes", destination("/" + long_name, {{"destination_scope_id", "scope-none"}}),
       "agent.export.destination_invalid"},
      {"not UTF-8", destination("city\xff.glb"), "agent.export.destination_invalid"},
      {"unknown scope", destination("a.glb", {{"destination_scope_id", "scope-none"}}), "agent.scope.unknown"},
      {"outside the scope", destination("../a.glb"), "agent.scope.path_escape"},
      {"the scope root", destination("."), "agent.scope.path_escape"},
      {"the scope root by its path", destination(out_.string()), "agent.scope.path_escape"},
      {"the scope root with a separator", destination(out_.string() + "/"), "agent.scope.path_escape"},
      {"missing folder", destination("no/a.glb"), "agent.output.parent_not_found"},
  };
  for (const char* method : {"converter.export.prepare", "converter.export.execute"}) {
    for (const auto& c : cases) {
      json params = c.params;
      // Execute checks consent, so each execute call carries it; otherwise the consent refusal
      // would answer first.
      if (std::string(method) == "converter.export.execute") params["consent"] = true;
      // Overwrite is set so that an existing file could never be the reason for a refusal.
      params["overwrite"] = true;
      EXPECT_EQ(code_of(call(session_, method, params, now_)), c.code) << method << ": " << c.name;
    }
  }
  // Destination refusals carry kind `export_scope_mismatch` and are not retryable.
  const auto invalid = call(session_, "converter.export.execute", destination("  ", {{"consent", true}}), now_);
  EXPECT_EQ(invalid.error().kind, "export_scope_mismatch");
  EXPECT_FALSE(invalid.error().retryable);
  // After every refused call, `out_` still holds only the user's file, unchanged.
  EXPECT_EQ(entries(out_), 1u);
  EXPECT_EQ(read_file(out_ / "keep.txt"), "the user's own file");
  EXPECT_EQ(export_events(), 0);
  // Refusals leave no export event and no audit row for either method.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE method LIKE 'converter.export.%'"), 0);
}

TEST_F(ExportMethods, ExecuteNeedsConsentAndASignedInAccount) {
  // Consent counts only as the boolean `true`; text "true", the number 1 and false are all
  // refused, and while signed out this check still comes first.
  for (const json& consent : {json("true"), json(1), json(false)}) {
    auto refused = execute("city.glb", {{"consent", consent}});
    ASSERT_EQ(code_of(refused), "agent.export.consent_required") << consent;
    EXPECT_EQ(refused.error().kind, "export_scope_mismatch");
  }
  // With valid consent the signed-out account is the refusal, and it is not retryable.
  auto signed_out = execute("city.glb");
  ASSERT_EQ(code_of(signed_out), "agent.auth.required");
  EXPECT_EQ(signed_out.error().kind, "auth_required");
  EXPECT_FALSE(signed_out.error().retryable);
  EXPECT_EQ(entries(out_), 1u) << "nothing is written before the sign-in";
  EXPECT_EQ(export_events(), 0);
  EXPECT_EQ(audits("converter.export.execute"), 0);

  sign_in();
  // Once signed in, a job that is not ready is still refused, and it records no export event.
  auto not_ready = execute("city.glb", {{"job_id", "job-run"}});
  EXPECT_EQ(code_of(not_ready), "agent.artifact.not_ready");
  EXPECT_EQ(export_events(), 0);
}

TEST_F(ExportMethods, ExecuteCopiesForTheAccountAndShowsOnlyTheName) {
  sign_in();
  auto done = execute("city.glb");
  ASSERT_TRUE(done) << done.error().code;
  // Export ids start with "export-"; `rfind(..., 0)` tests that prefix.
  const std::string export_id = done->result.value("export_id", "");
  EXPECT_EQ(export_id.rfind("export-", 0), 0u);
  EXPECT_EQ(done->result, (json{{"export_id", export_id},
                                {"job_id", "job-1"},
                                {"status", "exported"},
                                {"success", true},
                                {"destination_name", "city.glb"}}));
  // The result never reveals the test folder's path, only the destination's name.
  EXPECT_EQ(to_json_text(done->result).find(dir_.path().string()), std::string::npos);
  EXPECT_EQ(read_file(out_ / "city.glb"), "artifact of job-1");
  // The export event keeps the full destination path and the subject; `error_code` is empty on
  // success, hence "||".
  EXPECT_EQ(text_of(raw_, "SELECT export_id||'|'||subject_id||'|'||status||'|'||error_code||'|'||destination "
                          "FROM export_events"),
            export_id + "|user-42|exported||" + (out_ / "city.glb").string());
  // The execute audit adds the overwrite flag, false when none was sent.
  EXPECT_EQ(text_of(raw_, "SELECT object_id||' '||summary_json FROM audit_events WHERE method='converter.export.execute'"),
            "job-1 {\"destination_name\":\"city.glb\",\"overwrite\":false}");

  // Over an existing file: refused and recorded, then replaced when allowed.
  write_file(out_ / "city.glb", "changed by the user");
  // Only the boolean `true` allows overwriting; the text "yes" does not, so the user's file stays.
  auto conflict = execute("city.glb", {{"overwrite", "yes"}});
  ASSERT_EQ(code_of(conflict), "agent.export.output_conflict");
  EXPECT_EQ(conflict.error().kind, "output_conflict");
  EXPECT_FALSE(conflict.error().retryable);
  EXPECT_EQ(read_file(out_ / "city.glb"), "changed by the user");
  // The conflict is still recorded as a failed export event with `OUTPUT_CONFLICT`.
  EXPECT_EQ(count("SELECT COUNT(*) FROM export_events WHERE status='failed' AND error_code='OUTPUT_CONFLICT' AND "
                  "subject_id='user-42'"),
            1);
  EXPECT_EQ(audits("converter.export.execute"), 1) << "a failed export writes no audit row";

  // With `overwrite` true the user's file is replaced by the artifact.
  auto replaced = execute("city.glb", {{"overwrite", true}});
  ASSERT_TRUE(replaced) << replaced.error().code;
  EXPECT_EQ(read_file(out_ / "city.glb"), "artifact of job-1");
  // Two successful exports so far: the first and this replacement.
  EXPECT_EQ(count("SELECT COUNT(*) FROM export_events WHERE status='exported'"), 2);
  EXPECT_EQ(text_of(raw_, "SELECT summary_json FROM audit_events WHERE method='converter.export.execute' ORDER BY "
                          "event_id DESC LIMIT 1"),
            "{\"destination_name\":\"city.glb\",\"overwrite\":true}");
  EXPECT_EQ(read_file(out_ / "keep.txt"), "the user's own file");
}

TEST_F(ExportMethods, TheGrantedFolderItselfIsNeverReplaced) {
  sign_in();
  // Three spellings of the scope root itself: ".", its absolute path, and "sub/..".
  for (const std::string& root : {std::string("."), out_.string(), std::string("sub/..")}) {
    // Recreating `sub` is harmless on later rounds; it must exist for "sub/.." to resolve.
    fs::create_directories(out_ / "sub");
    EXPECT_EQ(code_of(execute(root, {{"overwrite", true}})), "agent.scope.path_escape") << "'" << root << "'";
    EXPECT_EQ(read_file(out_ / "keep.txt"), "the user's own file");
  }
  EXPECT_EQ(export_events(), 0);
}

TEST_F(ExportMethods, AFolderNameThatIsNotUtf8IsNeverReplaced) {
  sign_in();
  // A folder whose name holds a byte that is not UTF-8 is still granted as a scope.
  const fs::path odd = fs::canonical(dir_.path()) / "out\xfe";
  fs::create_directories(odd);
  out_scope_ = grant(odd);
  // Exporting into it is refused rather than written under a changed name.
  EXPECT_EQ(code_of(execute("city.glb")), "agent.export.destination_invalid");
  EXPECT_EQ(entries(odd), 0u);
  // No folder named with the U+FFFD replacement appears beside it.
  EXPECT_FALSE(fs::exists(fs::canonical(dir_.path()) / "out\xef\xbf\xbd"));
  EXPECT_EQ(export_events(), 0);
}

TEST_F(ExportMethods, ANameSentAsBytesThatAreNotUtf8IsRefusedNotReplaced) {
  sign_in();
  // The frame is decoded with U+FFFD for the bad byte; writing that name
  // would make a file the agent never named.
  const std::string frame =
      R"({"jsonrpc":"2.0","id":1,"method":"converter.export.execute","params":{"protocol_version":"1.0",)"
      R"("session_id":")" + session_ + R"(","job_id":"job-1","destination_scope_id":")" + out_scope_ +
      R"(","consent":true,"destination":"city)" + std::string("\xfe") + R"(.glb"}})";
  // The raw frame is parsed the way the server parses it, so the bad byte reaches the decoder.
  auto request = read_rpc_request(frame);
  ASSERT_TRUE(request) << request.error();
  // Routed directly, without the `call` helper, so the decoded params reach export unchanged.
  EXPECT_EQ(code_of(route_agent_request(*state_, *request, now_)), "agent.export.destination_invalid");
  EXPECT_EQ(entries(out_), 1u) << "only the user's own file";
  EXPECT_EQ(export_events(), 0);
  // A name that holds U+FFFD as written is exported.
  EXPECT_EQ(code_of(execute("city\xef\xbf\xbd.glb")), "ok");
  EXPECT_TRUE(fs::exists(out_ / "city\xef\xbf\xbd.glb"));
}

}  // namespace
}  // namespace yelt
