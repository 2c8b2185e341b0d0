// Organisation mode against a real OpenID provider (oidc-provider, started
// by the test): the service sends the browser to the provider with a PKCE
// code request, redeems the code, checks the ID token against the
// provider's keys and hands the desktop its session. ID tokens that a
// relying party must not trust are refused.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <memory>
#include <regex>

#include "auth/auth_state.h"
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

struct ProviderSetup {
  std::string mode;               // a tampering mode of oidc_provider.mjs
  std::string host = "127.0.0.1";  // where it listens
  bool tls = false;               // https with a certificate of the test's own
};

class OrganisationSignIn : public ::testing::Test {
 protected:
  // The provider (tampering as `mode` says) and the service that trusts it.
  void start(const std::string& mode = "") {
    start_provider({mode});
    start_service();
  }

  void start_provider(const ProviderSetup& setup) {
    service_port_ = testing::free_loopback_port();
    ASSERT_NE(service_port_, 0);
    const std::string public_url = "http://127.0.0.1:" + std::to_string(service_port_);
    const std::string secret = random_url_token("secret");
    const auto secret_file = dir_ / "client-secret";
    testing::write_file(secret_file, secret + "\n");
    ::chmod(secret_file.c_str(), 0600);
    if (setup.tls && !trust_service_) make_certificate(setup.host);
    {
      ScopedEnv id("OIDC_CLIENT_ID", kClientId);
      ScopedEnv shared("OIDC_CLIENT_SECRET", secret);
      ScopedEnv back("OIDC_REDIRECT_URI", public_url + "/loginCallback");
      ScopedEnv modules("YELT_NODE_MODULES", YELT_NODE_MODULES_DIR);
      ScopedEnv host("OIDC_LISTEN_HOST", setup.host);
      ScopedEnv cert("OIDC_TLS_CERT", setup.tls ? std::optional((dir_ / "cert.pem").string()) : std::nullopt);
      ScopedEnv key("OIDC_TLS_KEY", setup.tls ? std::optional((dir_ / "key.pem").string()) : std::nullopt);
      std::vector<std::string> args = {YELT_TEST_SOURCE_DIR "/oidc_provider.mjs"};
      if (!setup.mode.empty()) args.push_back(setup.mode);
      provider_ = std::make_unique<AnnouncingProcess>(YELT_NODE_BIN, args, "issuer (https?://[0-9.]+:[0-9]+)");
    }
    ASSERT_FALSE(provider_->announced().empty());
    config_ = dir_ / "oidc.json";
    testing::write_file(config_, to_json_text(json{{"issuer", provider_->announced()},
                                                   {"client_id", kClientId},
                                                   {"client_secret_file", secret_file.string()},
                                                   {"public_url", public_url}}));
  }

  void start_service() {
    service_ = std::make_unique<testing::LoginServiceProcess>(
        std::vector<std::string>{"--port", std::to_string(service_port_), "--oidc-config", config_.string()});
    ASSERT_TRUE(service_->started());
  }

  // The service's run when it is expected to refuse the provider at start.
  CapturedRun refused_start() {
    SpawnOptions options;
    options.program = YELT_LOGIN_SERVICE_BIN;
    options.args = {"--state-dir", (dir_ / "state").string(), "--port", std::to_string(service_port_),
                    "--oidc-config", config_.string()};
    auto run = run_and_capture(options, std::chrono::seconds(60));
    if (!run) {
      ADD_FAILURE() << run.error();
      return {};
    }
    return std::move(*run);
  }

  // A self-signed certificate for the provider's address, trusted by the
  // service (OpenSSL's SSL_CERT_FILE) and the browser (node's extra CAs).
  void make_certificate(const std::string& host) {
    SpawnOptions options;
    options.program = "openssl";
    options.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + host,
                    "-addext", "subjectAltName=IP:" + host, "-keyout", (dir_ / "key.pem").string(),
                    "-out", (dir_ / "cert.pem").string()};
    auto run = run_and_capture(options, std::chrono::seconds(120));
    ASSERT_TRUE(run.ok() && run->status.success()) << (run ? run->stderr_text : run.error());
    trust_service_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", (dir_ / "cert.pem").string());
    trust_browser_ = std::make_unique<ScopedEnv>("NODE_EXTRA_CA_CERTS", (dir_ / "cert.pem").string());
  }

  // The desktop's browser from the sign-in page to wherever it is sent last.
  struct Browsed {
    bool reached_desktop = false;
    std::string where;  // the desktop's callback address, or where it stopped
  };
  Browsed browse(const std::string& state, const std::string& challenge) {
    return browse_from(service_->base_url() + testing::sign_in_start(state, kDesktopCallback, challenge),
                       kDesktopCallback);
  }
  Browsed browse_from(const std::string& start_url, const std::string& desktop_callback) {
    ScopedEnv from("BROWSER_START_URL", start_url);
    ScopedEnv to("BROWSER_STOP_AT", desktop_callback);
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

  // The desktop's whole sign-in: the browser through the provider and back,
  // then the exchange of the handoff; the exchange's answer.
  testing::ServiceAnswer sign_in_through_the_provider() {
    const std::string state = random_url_token("state");
    const std::string verifier = random_url_token("verifier");
    const Browsed browsed = browse(state, pkce_challenge(verifier));
    if (!browsed.reached_desktop) {
      ADD_FAILURE() << browsed.where << service_->log();
      return {};
    }
    const auto params = callback_query_parameters("GET " + browsed.where.substr(browsed.where.find("/callback")));
    EXPECT_EQ(params.at("state"), state);
    return exchange(verifier, params.at("handoff"), state);
  }

  testing::ServiceAnswer exchange(const std::string& verifier, const std::string& handoff, const std::string& state) {
    return testing::service_post(service_->port(), "/desktop/session/exchange",
                                 to_json_text(json{{"code_verifier", verifier}, {"handoff", handoff}, {"state", state}}));
  }

  testing::TempDir dir_;
  int service_port_ = 0;
  std::filesystem::path config_;
  std::unique_ptr<ScopedEnv> trust_service_;
  std::unique_ptr<ScopedEnv> trust_browser_;
  std::unique_ptr<AnnouncingProcess> provider_;
  std::unique_ptr<testing::LoginServiceProcess> service_;
};

TEST_F(OrganisationSignIn, TheProvidersPersonGetsASessionForTheDesktop) {
  start();
  const testing::ServiceAnswer session = sign_in_through_the_provider();
  ASSERT_EQ(session.status, 200) << session.body;
  const json answer = *parse_json(session.body);
  EXPECT_EQ(answer["subject_id"], "staff-7");
  EXPECT_EQ(answer["username"], "han.meimei");
  EXPECT_EQ(answer["display_name"], "韩梅梅");
  EXPECT_EQ(answer["email"], "han.meimei@example.org");
  const testing::ServiceAnswer refreshed = testing::service_post(
      service_->port(), "/desktop/session/refresh", to_json_text(json{{"refresh_token", answer["refresh_token"]}}));
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  // The first token, replaced, comes back from someone: the line ends.
  const auto refresh_with = [&](const json& token) {
    return testing::service_post(service_->port(), "/desktop/session/refresh",
                                 to_json_text(json{{"refresh_token", token}})).status;
  };
  EXPECT_EQ(refresh_with(answer["refresh_token"]), 401);
  EXPECT_EQ(refresh_with(parse_json(refreshed.body)->value("refresh_token", "")), 401);
  // Nobody confirms on this computer in this mode.
  EXPECT_EQ(testing::confirm(service_->port(), "confirm-any").status, 404);
}

// The client secret, the code, the ID token and the provider's keys must
// not cross a network in clear: a provider on another machine without TLS is
// refused before anything is sent to it.
TEST_F(OrganisationSignIn, APlainHttpProviderOnAnotherMachineIsRefusedBeforeAnythingIsSent) {
  // An address a provider on another machine would have.
  const std::string address = testing::interface_address(AF_INET);
  if (address.empty()) GTEST_SKIP() << "this machine has no address but loopback";
  start_provider({"", address, false});
  ASSERT_EQ(provider_->announced().rfind("http://" + address + ":", 0), 0u);
  const CapturedRun run = refused_start();
  EXPECT_FALSE(run.status.success()) << "the service signs in through plain http to " << address;
  EXPECT_NE(run.stderr_text.find("the provider's address must be https"), std::string::npos) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "");

  // Addresses that only look like this machine's.
  for (const char* issuer : {"http://127.0.0.1@198.51.100.7:8080/realms/staff", "http://127.0.0.1.example.org/",
                             "http://[::1]@198.51.100.7/", "http://localhost.example.org:8080/"}) {
    SCOPED_TRACE(issuer);
    json config = *parse_json(testing::read_file(config_));
    config["issuer"] = issuer;
    testing::write_file(config_, to_json_text(config));
    const CapturedRun look_alike = refused_start();
    EXPECT_FALSE(look_alike.status.success());
    // Refused for what the address is, not for a failed connection.
    EXPECT_TRUE(look_alike.stderr_text.find("the provider's address must be https") != std::string::npos ||
                look_alike.stderr_text.find("not an http(s) address") != std::string::npos)
        << look_alike.stderr_text;
  }
}

// An https provider works end to end; one whose discovery document sends
// the keys and the token request to plain http addresses is refused, and
// nothing is fetched from them.
TEST_F(OrganisationSignIn, AnHttpsProviderMustNameHttpsEndpoints) {
  start_provider({"", "127.0.0.1", true});
  ASSERT_EQ(provider_->announced().rfind("https://127.0.0.1:", 0), 0u);
  start_service();
  EXPECT_EQ(sign_in_through_the_provider().status, 200);
  service_.reset();
  provider_.reset();

  start_provider({"plain-endpoints", "127.0.0.1", true});
  const CapturedRun run = refused_start();
  EXPECT_FALSE(run.status.success()) << "the service took plain http endpoints from an https provider";
  EXPECT_NE(run.stderr_text.find("is not an https address: http://127.0.0.1:"), std::string::npos) << run.stderr_text;
  EXPECT_EQ(provider_->log().find("plain request"), std::string::npos) << provider_->log();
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
      {"other-azp", "the ID token is meant for another client"},
      {"several-audiences-no-azp", "the ID token is meant for another client"},
      {"future-nbf", "the ID token is not valid yet"},
      {"future-iat", "the ID token was issued in the future"},
      {"unknown-crit", "the ID token's header names critical extensions"},
      {"rs512-with-rs256-key", "the ID token is not signed by the provider"},
      {"ps256-with-rs256-key", "the ID token is not signed by the provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    start(c.mode);
    const Browsed browsed = browse(random_url_token("state"), pkce_challenge(random_url_token("verifier")));
    // The browser goes back to the desktop with the refusal, not a handoff.
    EXPECT_TRUE(browsed.reached_desktop) << browsed.where;
    EXPECT_EQ(browsed.where.find("handoff="), std::string::npos) << "the desktop was handed a session";
    EXPECT_NE(browsed.where.find("?error=access%5Fdenied&error_description="
                                 "the%20provider%27s%20answer%20does%20not%20prove"),
              std::string::npos)
        << browsed.where;
    EXPECT_NE(service_->log().find(std::string("sign-in refused: ") + c.reason), std::string::npos) << service_->log();
    EXPECT_EQ(testing::stored_sessions(service_->database_path()), "");
    service_.reset();
    provider_.reset();
  }
}

// The provider answers the sign-in with an error: the browser is sent back to
// the desktop that waits, and its window says why at once.
TEST_F(OrganisationSignIn, AProvidersErrorIsSaidInTheDesktopsWindowAtOnce) {
  start("person-declines");
  ScopedEnv broker("YELT_AUTH_BROKER_URL", service_->base_url());
  testing::FakeOpener opener;
  const auto state = create_auth_state();
  auto started = start_browser_login(state);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_FALSE(opener.opened().empty());
  const std::string redirect_uri = started->value("redirect_uri", "");
  const Browsed browsed =
      browse_from(testing::forwarded_address(testing::read_file(opener.opened().back())), redirect_uri);
  ASSERT_TRUE(browsed.reached_desktop) << browsed.where << service_->log();
  const std::string target = browsed.where.substr(browsed.where.find("/callback"));
  const auto page = testing::exchange_raw(std::stoi(redirect_uri.substr(redirect_uri.rfind(':') + 1)),
                                          "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(page.value_or("").find(kCallbackFailurePage), std::string::npos) << page.value_or("");
  EXPECT_EQ((**state->login_failure.lock()).value_or(""),
            "AUTH_CALLBACK_INVALID: 登录服务未完成登录: access_denied (the provider did not sign anyone in)");
  EXPECT_FALSE((**state->pending_login.lock()).has_value());
  EXPECT_EQ(testing::stored_sessions(service_->database_path()), "");
}

// Behind the organisation's proxy every browser is the proxy's one user,
// here the test's own, as is the person's. Anyone who reaches the proxy can
// start sign-ins without signing in, as many as they like and naming any
// forwarded address and callback port: none of them is refused, the sign-in
// that a person is in the middle of is not ended by them, and the person's
// next start is served.
TEST_F(OrganisationSignIn, AStrangersStartsLeaveAPersonsSignInsServed) {
  start();
  const std::string state = random_url_token("state");
  const std::string verifier = random_url_token("verifier");
  // The person's browser is at the provider's page.
  const testing::ServiceAnswer to_provider = testing::service_get(
      service_->port(), testing::sign_in_start(state, kDesktopCallback, pkce_challenge(verifier)));
  ASSERT_EQ(to_provider.status, 303) << to_provider.body;

  const int port = service_->port();
  const std::string challenge = pkce_challenge(random_url_token("verifier"));
  size_t redirected = 0;
  constexpr size_t kStarts = 1000;
  for (size_t i = 0; i < kStarts; ++i) {
    const std::string callback = "http://127.0.0.1:" + std::to_string(1024 + i) + "/callback";
    const auto reply = testing::exchange_raw(
        port, "GET " + testing::sign_in_start(random_url_token("state"), callback, challenge) +
                  " HTTP/1.1\r\nHost: login.example.org\r\nX-Forwarded-For: 203.0.113." + std::to_string(i % 250) +
                  ", 198.51.100." + std::to_string(i / 250) + "\r\nX-Forwarded-Port: " + std::to_string(40000 + i) +
                  "\r\nConnection: close\r\n\r\n",
        /*stay_open=*/true);
    if (reply && reply->rfind("HTTP/1.1 303", 0) == 0) ++redirected;
  }
  EXPECT_EQ(redirected, kStarts) << "some of the stranger's starts were refused";

  // The person signs in at the provider and comes back.
  const Browsed browsed = browse_from(to_provider.location, kDesktopCallback);
  ASSERT_TRUE(browsed.reached_desktop) << browsed.where;
  const auto params = callback_query_parameters("GET " + browsed.where.substr(browsed.where.find("/callback")));
  EXPECT_EQ(exchange(verifier, params.at("handoff"), state).status, 200);
  // And starts again, from the beginning.
  EXPECT_EQ(sign_in_through_the_provider().status, 200) << "the person's next start was not served";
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
