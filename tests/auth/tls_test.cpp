// TLS towards the login service: certificates made for the test by the
// openssl command, served by an https server of the test's own. A service
// that cannot prove its name must receive nothing, not even the request.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "auth/auth_state.h"
#include "auth/session_refresh.h"
#include "common/clock.h"
#include "platform/http_client.h"
#include "support/temp_dir.h"

namespace yelt {
namespace {

// A fixed clock at kNow makes an expiry of kNow + 30 due, so every refresh goes out.
constexpr int64_t kNow = 1'800'000'000;

// An https server on loopback whose handler answers every POST with 500 and counts it; a request
// is counted only after the TLS handshake has succeeded.
class TlsService {
 public:
  TlsService(const std::filesystem::path& cert, const std::filesystem::path& key)
      : server_(cert.c_str(), key.c_str()) {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++received_;
      res.status = 500;
      res.set_content("{}", "application/json");
    });
    // Binding before the thread starts fixes the port that base_url reports.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TlsService() {
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int received() const { return received_.load(); }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> received_{0};
};

class Tls : public ::testing::Test {
 protected:
  // Certificates are made once for the suite in a temporary directory: prime256v1 keys without a
  // passphrase, valid for two days. set -e stops the script at the first failing command, its
  // output is discarded, and a non-zero exit fails setup.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    const std::string d = dir_->path().string();
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // A test authority, a server certificate from it for 127.0.0.1, one from
    // it for another host, and a self-signed one for 127.0.0.1.
    const std::string script =
        "set -e; cd '" + d + "';"
        "openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test authority';"
        "for name in here elsewhere; do"
        "  openssl req " + key + " -keyout $name.key -out $name.csr -subj /CN=$name;"
        "done;"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > here.ext;"
        "printf 'subjectAltName=DNS:login.elsewhere.example\\n' > elsewhere.ext;"
        "for name in here elsewhere; do"
        "  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $name.ext"
        "    -out $name.pem;"
        "done;"
        "openssl req -x509 " + key + " -keyout self.key -out self.pem -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1";
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << "openssl could not make the certificates";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Each test trusts the test authority; TearDown then hands add_http_trust_for_testing an empty
  // path.
  void SetUp() override { add_http_trust_for_testing((dir_->path() / "ca.pem").string()); }
  void TearDown() override { add_http_trust_for_testing(""); }

  // A due session with a refresh token, on the service at `base`.
  static std::shared_ptr<AuthState> state_on(const std::string& base) {
    auto state = std::make_shared<AuthState>(base);
    **state->subject_id.lock() = "sub";
    **state->expires_at.lock() = kNow + 30;
    **state->refresh_token.lock() = "rt-must-not-leave";
    return state;
  }

  static std::filesystem::path file(const std::string& name) { return dir_->path() / name; }

  static testing::TempDir* dir_;
  FixedClockForTesting clock_{kNow};
};

testing::TempDir* Tls::dir_ = nullptr;

// The 500 answer counts as a refusal of the session, and exactly one request reached the handler,
// which proves the handshake succeeded.
TEST_F(Tls, AServiceWithTheRightNameFromATrustedAuthorityIsReached) {
  TlsService service(file("here.pem"), file("here.key"));
  auto refreshed = refresh_session(*state_on(service.base_url()));
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error(), "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (500 Internal Server Error)");
  EXPECT_EQ(service.received(), 1);
}

TEST_F(Tls, ASelfSignedCertificateIsRefusedBeforeAnythingIsSent) {
  TlsService service(file("self.pem"), file("self.key"));
  auto refreshed = refresh_session(*state_on(service.base_url()));
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().rfind("AUTH_SERVICE_UNAVAILABLE: 会话续期服务不可用: ", 0), 0u) << refreshed.error();
  EXPECT_EQ(service.received(), 0);
}

TEST_F(Tls, ATrustedCertificateForAnotherHostIsRefusedBeforeAnythingIsSent) {
  TlsService service(file("elsewhere.pem"), file("elsewhere.key"));
  auto refreshed = refresh_session(*state_on(service.base_url()));
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().rfind("AUTH_SERVICE_UNAVAILABLE: 会话续期服务不可用: ", 0), 0u) << refreshed.error();
  EXPECT_EQ(service.received(), 0);
}

}  // namespace
}  // namespace yelt
