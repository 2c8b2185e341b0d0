// The desktop's session against the real login service when things go
// wrong around it: a token the service refuses, a logout racing a refresh.
// The session lands in the real keyring.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <iostream>
#include <latch>
#include <thread>
#include <vector>

#include "auth/auth_state.h"
#include "auth/auth_test_support.h"
#include "auth/persisted_session.h"
#include "auth/service_tokens.h"
#include "auth/session_refresh.h"
#include "auth/sign_in_check.h"
#include "common/clock.h"
#include "common/json_io.h"
#include "login_service/service_browser.h"
#include "login_service/service_process.h"
#include "support/other_user.h"
#include "support/signed_in.h"

namespace yelt {
namespace {

class ServiceSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.started());
    ASSERT_TRUE(delete_persisted_session().ok());
  }
  void TearDown() override { (void)delete_persisted_session(); }

  // Signed in with a real token, in memory and in the keyring, the session
  // `expires_in` seconds from its end.
  std::string signed_in(int64_t expires_in) {
    const std::string token = testing::issued_refresh_token(service_.port());
    testing::SignedIn who;
    who.expires_in = expires_in;
    who.refresh_token = token;
    testing::sign_in(*state_, who);
    EXPECT_TRUE(save_persisted_session({who.subject, unix_now() + expires_in, token, {}, {}, {}}).ok());
    return token;
  }

  size_t refreshes_seen() {
    const std::string log = service_.log();
    size_t n = 0;
    for (auto at = log.find("POST /desktop/session/refresh"); at != std::string::npos;
         at = log.find("POST /desktop/session/refresh", at + 1)) {
      ++n;
    }
    return n;
  }
  // The service's count of the desktop's refresh requests, taken once it has
  // logged a request of the test's own sent after them.
  size_t refreshes_settled() {
    const size_t seen = refreshes_seen();
    EXPECT_EQ(testing::refresh_status(service_.port(), "rt-marker"), 401);
    ++markers_;
    EXPECT_TRUE(testing::eventually([&] { return refreshes_seen() > seen; }));
    return refreshes_seen() - markers_;
  }
  std::optional<std::string> token_held() { return **state_->refresh_token.lock(); }

  testing::LoginServiceProcess service_;
  size_t markers_ = 0;
  testing::ScopedEnv broker_{"YELT_AUTH_BROKER_URL", service_.base_url()};
  std::shared_ptr<AuthState> state_ = create_auth_state();
};

// A token the service refuses is dead: the desktop forgets it instead of
// sending it again every minute, and the session runs out at its end.
TEST_F(ServiceSession, ARefusedTokenIsForgottenInMemoryAndInTheKeyring) {
  const std::string token = signed_in(30);
  ASSERT_EQ(testing::service_post(service_.port(), "/desktop/session/revoke",
                                  to_json_text(json{{"refresh_token", token}}))
                .status,
            200);
  FixedMonotonicClockForTesting clock;
  const size_t before = refreshes_settled();
  EXPECT_EQ(require_login(*state_).error(), "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (401 Unauthorized)");
  EXPECT_EQ(refreshes_settled(), before + 1);
  EXPECT_FALSE(token_held().has_value()) << "the refused token is still held";
  const auto stored = load_persisted_session();
  EXPECT_FALSE(stored && stored->refresh_token) << "the refused token is still in the keyring";
  EXPECT_TRUE(auth_status_snapshot(*state_).authenticated) << "signed in until the session's end";

  // The minute in which a failed refresh is only repeated has passed.
  clock.advance(std::chrono::seconds(61));
  EXPECT_TRUE(refresh_session(*state_).ok());
  EXPECT_EQ(refreshes_settled(), before + 1) << "the refused token was sent again";
}

// Only a refusal of the token forgets it: a service that fails keeps it.
TEST_F(ServiceSession, AnUnreachableServiceKeepsTheToken) {
  const std::string token = signed_in(30);
  service_.stop();
  EXPECT_EQ(refresh_session(*state_).error().rfind("AUTH_SERVICE_UNAVAILABLE: ", 0), 0u);
  EXPECT_TRUE(token_held() == token);
  EXPECT_TRUE(load_persisted_session()->refresh_token == token);
}

// Callers at once against the real service, which ends the whole session
// when a replaced token comes back: the desktop sends one request, and the
// token it keeps still renews.
TEST_F(ServiceSession, RefreshesAtOnceKeepTheSessionAlive) {
  signed_in(30);
  const size_t before = refreshes_settled();
  constexpr int kCallers = 6;
  std::latch go(kCallers);
  std::vector<std::future<Status>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return refresh_session(*state_);
    }));
  }
  for (auto& caller : callers) {
    const Status outcome = caller.get();
    EXPECT_TRUE(outcome.ok()) << outcome.error();
  }
  EXPECT_EQ(refreshes_settled(), before + 1);
  const auto held = token_held();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(testing::refresh_status(service_.port(), *held), 200) << "the service refuses the token the desktop kept";
}

// Listens as the other user on a free port of `address` (IPv4 or IPv6) and
// writes the port to `ready` (0 when it could not); exits 1 when a request
// carrying `secret` came in, 0 when the connection ended without it, 2 when
// nobody connected.
int listen_for_secret(int ready, const std::string& secret, const std::string& address) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof *v6;
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM, 0);
  const bool listening = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0 &&
                         ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  const int port = listening ? ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port) : 0;
  if (::write(ready, &port, sizeof port) != sizeof port || !listening) return 3;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 60'000) != 1) return 2;
  const int conn = ::accept(fd, nullptr, nullptr);
  std::string received;
  char buffer[4096];
  pollfd q{conn, POLLIN, 0};
  while (::poll(&q, 1, 60'000) == 1) {
    const ssize_t n = ::read(conn, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
    if (received.find(secret) != std::string::npos) return 1;
  }
  return 0;
}

// This machine's own name when it resolves to a loopback address (Debian
// writes it in /etc/hosts as 127.0.1.1), and that address; none otherwise.
std::optional<std::pair<std::string, std::string>> own_name_on_loopback() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  const in_addr address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  if ((ntohl(address.s_addr) >> 24) != 127) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return std::pair<std::string, std::string>(name, text);
}

// Once the service has stopped, any local user may listen at its address,
// or at any address of this machine on the port: the desktop must not hand
// them the refresh token, however the address names this machine.
TEST_F(ServiceSession, AServiceAddressTakenByAnotherUserNeverGetsTheToken) {
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  const std::string token = signed_in(30);
  service_.stop();

  struct Listener {
    std::string host;     // as the desktop's service address names it
    std::string listens;  // where the other user listens
    std::string peer;     // the address the desktop reaches, as its error says it
  };
  std::vector<Listener> listeners;
  for (const std::string host : {"127.0.0.1", "LOCALHOST", "0.0.0.0", "[::ffff:127.0.0.1]", "127.1"}) {
    listeners.push_back({host, "127.0.0.1", "127.0.0.1"});
  }
  listeners.push_back({"[::1]", "::1", "[::1]"});
  // Names and addresses that do not spell loopback but reach this machine.
  if (const auto own = own_name_on_loopback()) {
    listeners.push_back({own->first, own->second, own->second});
  } else {
    std::cout << "this machine's name does not resolve to a loopback address\n";
  }
  if (const std::string v4 = testing::interface_address(AF_INET); !v4.empty()) {
    listeners.push_back({v4, "0.0.0.0", v4});
  }
  if (const std::string v6 = testing::interface_address(AF_INET6); !v6.empty()) {
    listeners.push_back({"[" + v6 + "]", "::", "[" + v6 + "]"});
  } else {
    std::cout << "this machine has no IPv6 address but loopback and link-local ones\n";
  }
  for (const auto& l : listeners) {
    SCOPED_TRACE(l.host + " with the other user on " + l.listens);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    int outcome = -1;
    std::thread other(
        [&] { outcome = testing::run_as_other_user([&] { return listen_for_secret(ready[1], token, l.listens); }); });
    int port = 0;
    EXPECT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    EXPECT_NE(port, 0) << "the other user could not listen";
    // The desktop's service address, now the other user's.
    auto desktop = std::make_shared<AuthState>("http://" + l.host + ":" + std::to_string(port));
    testing::SignedIn who;
    who.expires_in = 30;
    who.refresh_token = token;
    testing::sign_in(*desktop, who);

    auto refreshed = refresh_session(*desktop);
    other.join();
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_NE(outcome, 1) << "the other user's listener received the refresh token";
    EXPECT_EQ(outcome, 0);
    ASSERT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.error(), "AUTH_SERVICE_UNAVAILABLE: 会话续期服务不可用: the service at " + l.peer + ":" +
                                     std::to_string(port) + " is not run by this user");
    EXPECT_TRUE(**desktop->refresh_token.lock() == token) << "an unavailable service is no refusal of the token";
  }
}

}  // namespace
}  // namespace yelt
