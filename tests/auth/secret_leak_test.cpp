// A whole account run (agent pairing, browser sign-in, refresh, export,
// logout) with everything real: afterwards no refresh token, handoff or
// pairing code may be found on standard error or in any file but the keyring.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

#include "support/job_fixture.h"
#include "agent_api/methods/access/agent_endpoint.h"
#include "agent_api/methods/access/pairing.h"
#include "agent_test_client.h"
#include "auth/auth_state.h"
#include "auth/auth_test_support.h"
#include "auth/browser_login.h"
#include "auth/fake_login_service.h"
#include "auth/logout.h"
#include "auth/persisted_session.h"
#include "auth/session_refresh.h"
#include "auth/sign_in_check.h"
#include "common/clock.h"
#include "jobs/exports/export_artifact.h"

namespace yelt {
namespace {

namespace fs = std::filesystem;

// Every file under the roots but the keyring's own, each once, with its content.
std::map<fs::path, std::string> files_outside_the_keyring(const std::vector<fs::path>& roots) {
  // Keyed by the weakly canonical path, so a file reached through two overlapping roots (the
  // agent's private directory and its parent are both scanned) is read and checked once.
  std::map<fs::path, std::string> files;
  for (const auto& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Any path whose text contains "/keyrings" is skipped, and so is every entry below such a
      // directory, since its path contains the same text.
      if (it->path().string().find("/keyrings") != std::string::npos) continue;
      // is_regular_file follows links, so symlinks are left out; otherwise their targets would be
      // read under a second name or from outside the roots.
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
        files.emplace(fs::weakly_canonical(it->path()), testing::read_file(it->path()));
      }
    }
  }
  return files;
}

TEST(SecretsStayInTheKeyring, AWholeRunLeavesNoTokenHandoffOrPairingCodeBehind) {
  testing::StderrCapture standard_error;
  testing::FakeLoginService service;
  testing::FakeOpener opener;
  testing::AgentServerFixture agent;
  testing::TempDir store_dir;
  // Start with no stored session, so the keyring holds only what this run stores.
  ASSERT_TRUE(delete_persisted_session().ok());

  // An agent pairs and opens its session.
  auto ticket = start_pairing(agent.state(), unix_now());
  ASSERT_TRUE(ticket.ok()) << ticket.error();
  const std::string pairing_code = ticket->code;
  auto client = agent.connect();
  // The pairing request written as <request_id>.json carries the challenge id; the agent proves
  // itself by answering that challenge with the pairing code.
  const auto request = parse_json(testing::read_file(fs::path(pairing_request_dir()) / (ticket->request_id + ".json")));
  ASSERT_TRUE(request.ok());
  const json opened = client.call("session.open", {{"protocol_version", "1.0"},
                                                    {"challenge_id", (*request)["challenge_id"]},
                                                    {"challenge_response", pairing_code},
                                                    {"client", testing::client_identity()}});
  ASSERT_TRUE(opened.contains("result")) << opened.dump();

  // The user signs in through the browser.
  auto state = std::make_shared<AuthState>(service.base_url());
  auto started = start_browser_login(state);
  ASSERT_TRUE(started.ok()) << started.error();
  // The opener saved what the desktop asked it to open in a file; forwarded_address takes the
  // service's sign-in address from that file's text.
  const std::string address = testing::forwarded_address(testing::read_file(opener.opened().at(0)));
  httplib::Client browser("127.0.0.1", service.port());
  // The address already carries encoded query parameters, so the client must send them as they
  // stand and not encode them a second time.
  browser.set_url_encode(false);
  // Only the path and query after the base URL are requested, because the client already knows the
  // host and port.
  auto at_service = browser.Get(address.substr(service.base_url().size()));
  ASSERT_TRUE(at_service && at_service->status == 302);
  std::smatch m;
  const std::string location = at_service->get_header_value("Location");
  // The service redirects to the desktop's loopback callback; group 1 is its port and group 2 its
  // path and query.
  ASSERT_TRUE(std::regex_match(location, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)(/callback\?.*))")));
  // A raw request stands in for the browser following the redirect, so the exact reply of the
  // callback listener can be compared.
  const auto page = testing::exchange_raw(std::stoi(m[1]), "GET " + m[2].str() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(page, callback_reply(kCallbackSuccessPage));

  // The session is renewed, a result is exported for the account, and the user signs out.
  **state->expires_at.lock() = unix_now() + 30;
  // With the session 30 seconds from its end, the refresh is due and goes to the service, which
  // issues a second refresh token.
  ASSERT_TRUE(refresh_session(*state).ok());
  auto store = testing::open_store_at(store_dir / "data/jobs.sqlite3");
  ASSERT_TRUE(store);
  auto db = testing::open_raw(store_dir / "data/jobs.sqlite3");
  testing::plant_job_with_output(db, store->workspace_root, "job-1", {.status = "succeeded"});
  // The export runs with the signed-in state, so the account's subject id is recorded on the
  // result.
  auto exported = export_artifact_body({"job-1", (store_dir / "out/city.glb").string(), false}, *store, *state);
  ASSERT_TRUE(exported.ok()) << exported.error();
  EXPECT_EQ(exported->subject_id, "user-42");
  auto out = logout_session(*state);
  ASSERT_TRUE(out.ok()) << out.error();

  const auto tokens = service.issued_refresh_tokens();
  const auto handoffs = service.issued_handoffs();
  // Two tokens: one from the handoff exchange at sign-in and one from the refresh; one handoff,
  // from the browser sign-in.
  ASSERT_EQ(tokens.size(), 2u);
  ASSERT_EQ(handoffs.size(), 1u);
  std::vector<std::pair<std::string, std::string>> secrets = {{"pairing code", pairing_code}};
  for (const auto& t : tokens) secrets.emplace_back("refresh token", t);
  for (const auto& h : handoffs) secrets.emplace_back("handoff", h);

  // Capture is finished only after logout, so whatever every step wrote to standard error is
  // checked.
  const std::string err = standard_error.finish();
  std::vector<fs::path> roots = {store_dir.path(), agent_private_dir(), fs::path(agent_private_dir()).parent_path()};
  // YELT_TEST_SCRATCH, when set, adds one more directory to scan.
  if (const char* scratch = std::getenv("YELT_TEST_SCRATCH")) roots.emplace_back(scratch);
  const auto files = files_outside_the_keyring(roots);
  // Without this check an empty scan would find no secret and pass.
  bool saw_database = false;
  for (const auto& [path, content] : files) saw_database = saw_database || path.filename() == "jobs.sqlite3";
  EXPECT_TRUE(saw_database) << "the scan did not reach the job database";
  // Each secret is looked for in standard error and in the full content of every scanned file, and
  // each hit is reported with the secret's kind and the file's path.
  for (const auto& [what, secret] : secrets) {
    EXPECT_EQ(err.find(secret), std::string::npos) << "a " << what << " reached standard error";
    for (const auto& [path, content] : files) {
      EXPECT_EQ(content.find(secret), std::string::npos) << "a " << what << " is in " << path;
    }
  }
}

}  // namespace
}  // namespace yelt
