// Organisation mode against a real OpenID provider (oidc-provider, started
// by the test): the service sends the browser to the provider with a PKCE
// code request, redeems the code, checks the ID token against the
// provider's keys and hands the desktop its session. ID tokens that a
// relying party must not trust are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <regex>

#include "auth/auth_test_support.h"
#include "auth/browser_login.h"
#include "common/json_io.h"
#include "login_service/service_browser.h"
#include "login_service/service_process.h"
#include "platform/child_process.h"

namespace yelt {
namespace {

using testing::AnnouncingProcess;
using testing::ScopedEnv;

const std::string kDesktopCallback = "http://127.0.0.1:5999/callback";
const std::string kClientId = "yelt-desktop";

class OrganisationSignIn : public ::testing::Test {
 protected:
  // The provider (tampering as `mode` says) and the service that trusts it.
  void start(const std::string& mode = "") {
    service_port_ = testing::free_loopback_port();
    ASSERT_NE(service_port_, 0);
    const std::string public_url = "http://127.0.0.1:" + std::to_string(service_port_);
    const std::string secret = random_url_token("secret");
    const auto secret_file = dir_ / "client-secret";
    testing::write_file(secret_file, secret + "\n");
    ::chmod(secret_file.c_str(), 0600);
    {
      ScopedEnv id("OIDC_CLIENT_ID", kClientId);
      ScopedEnv shared("OIDC_CLIENT_SECRET", secret);
      ScopedEnv back("OIDC_REDIRECT_URI", public_url + "/loginCallback");
      ScopedEnv modules("YELT_NODE_MODULES", YELT_NODE_MODULES_DIR);
      std::vector<std::string> args = {YELT_TEST_SOURCE_DIR "/oidc_provider.mjs"};
      if (!mode.empty()) args.push_back(mode);
      provider_ = std::make_unique<AnnouncingProcess>(YELT_NODE_BIN, args, "issuer (http://127\\.0\\.0\\.1:[0-9]+)");
    }
    ASSERT_FALSE(provider_->announced().empty());
    const auto config = dir_ / "oidc.json";
    testing::write_file(config, to_json_text(json{{"issuer", provider_->announced()},
                                                  {"client_id", kClientId},
                                                  {"client_secret_file", secret_file.string()},
                                                  {"public_url", public_url}}));
    service_ = std::make_unique<testing::LoginServiceProcess>(
        std::vector<std::string>{"--port", std::to_string(service_port_), "--oidc-config", config.string()});
    ASSERT_TRUE(service_->started());
  }

  // The desktop's browser from the sign-in page to wherever it is sent last.
  struct Browsed {
    bool reached_desktop = false;
    std::string where;  // the desktop's callback address, or where it stopped
  };
  Browsed browse(const std::string& state, const std::string& challenge) {
    ScopedEnv from("BROWSER_START_URL", service_->base_url() + testing::sign_in_start(state, kDesktopCallback, challenge));
    ScopedEnv to("BROWSER_STOP_AT", kDesktopCallback);
    SpawnOptions options;
    options.program = YELT_NODE_BIN;
    options.args = {YELT_TEST_SOURCE_DIR "/headless_browser.mjs"};
    auto run = run_and_capture(options, std::chrono::seconds(60));
    if (!run) {
      ADD_FAILURE() << run.error();
      return {};
    }
    return {run->status.success(), run->stdout_text};
  }

  testing::ServiceAnswer exchange(const std::string& verifier, const std::string& handoff, const std::string& state) {
    return testing::service_post(service_->port(), "/desktop/session/exchange",
                                 to_json_text(json{{"code_verifier", verifier}, {"handoff", handoff}, {"state", state}}));
  }

  testing::TempDir dir_;
  int service_port_ = 0;
  std::unique_ptr<AnnouncingProcess> provider_;
  std::unique_ptr<testing::LoginServiceProcess> service_;
};

TEST_F(OrganisationSignIn, TheProvidersPersonGetsASessionForTheDesktop) {
  start();
  const std::string state = random_url_token("state");
  const std::string verifier = random_url_token("verifier");
  const Browsed browsed = browse(state, pkce_challenge(verifier));
  ASSERT_TRUE(browsed.reached_desktop) << browsed.where << service_->log();
  const auto params = callback_query_parameters("GET " + browsed.where.substr(browsed.where.find("/callback")));
  EXPECT_EQ(params.at("state"), state);

  const testing::ServiceAnswer session = exchange(verifier, params.at("handoff"), state);
  ASSERT_EQ(session.status, 200) << session.body;
  const json answer = *parse_json(session.body);
  EXPECT_EQ(answer["subject_id"], "staff-7");
  EXPECT_EQ(answer["username"], "han.meimei");
  EXPECT_EQ(answer["display_name"], "韩梅梅");
  EXPECT_EQ(answer["email"], "han.meimei@example.org");
  const testing::ServiceAnswer refreshed = testing::service_post(
      service_->port(), "/desktop/session/refresh", to_json_text(json{{"refresh_token", answer["refresh_token"]}}));
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  // Nobody confirms on this computer in this mode.
  EXPECT_EQ(testing::confirm(service_->port(), "confirm-any").status, 404);
}

TEST_F(OrganisationSignIn, IdTokensThatProveNothingAreRefused) {
  const struct {
    const char* mode;
    const char* reason;
  } cases[] = {
      {"wrong-key", "the ID token is not signed by the provider"},
      {"other-audience", "the ID token is meant for another client"},
      {"other-issuer", "the ID token comes from another issuer"},
      {"other-nonce", "the ID token answers another sign-in"},
      {"expired", "the ID token has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    start(c.mode);
    const Browsed browsed = browse(random_url_token("state"), pkce_challenge(random_url_token("verifier")));
    EXPECT_FALSE(browsed.reached_desktop) << "the desktop was handed a session";
    EXPECT_NE(browsed.where.find("stopped at 403 " + service_->base_url() + "/loginCallback"), std::string::npos)
        << browsed.where;
    EXPECT_NE(service_->log().find(std::string("sign-in refused: ") + c.reason), std::string::npos) << service_->log();
    EXPECT_EQ(testing::stored_sessions(service_->database_path()), "");
    service_.reset();
    provider_.reset();
  }
}

TEST_F(OrganisationSignIn, AClientSecretOthersMayReadIsRefused) {
  const auto secret_file = dir_ / "client-secret";
  testing::write_file(secret_file, "secret\n");
  ::chmod(secret_file.c_str(), 0644);
  const auto config = dir_ / "oidc.json";
  testing::write_file(config, to_json_text(json{{"issuer", "http://127.0.0.1:1"},
                                                {"client_id", kClientId},
                                                {"client_secret_file", secret_file.string()},
                                                {"public_url", "http://127.0.0.1:2"}}));
  SpawnOptions options;
  options.program = YELT_LOGIN_SERVICE_BIN;
  options.args = {"--state-dir", (dir_ / "state").string(), "--oidc-config", config.string()};
  auto run = run_and_capture(options, std::chrono::seconds(60));
  ASSERT_TRUE(run.ok());
  EXPECT_FALSE(run->status.success());
  EXPECT_NE(run->stderr_text.find("other users may read the client secret"), std::string::npos) << run->stderr_text;
}

}  // namespace
}  // namespace yelt
