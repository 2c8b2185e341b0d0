// The HTTP layer under the login-service requests, against real local servers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "auth/auth_test_support.h"
#include "support/temp_dir.h"
#include "platform/http_client.h"
#include "common/unique_fd.h"
#include "platform/loopback_listener.h"

namespace yelt {
namespace {

using testing::ScopedEnv;

class LocalServer {
 public:
  explicit LocalServer(const std::function<void(httplib::Server&)>& routes) {
    // Routes must be added before the bind. Test locals captured by reference and declared before
    // the server are destroyed after it, so they outlive its thread.
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() {
    // The stop comes first, because the join would otherwise wait on a listen loop that never
    // ends.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(HttpClient, PostsTheBodyWithItsContentTypeAndReadsTheAnswer) {
  std::string seen_type, seen_body, seen_version;
  LocalServer server([&](httplib::Server& s) {
    s.Post("/x", [&](const httplib::Request& req, httplib::Response& res) {
      seen_type = req.get_header_value("Content-Type");
      seen_body = req.body;
      seen_version = req.version;
      // An unusual status shows that the client hands back any status as a response rather than as
      // an error.
      res.status = 418;
      res.set_content("answer", "text/plain");
    });
  });
  auto response = http_post(server.url("/x"), "application/json", R"({"a":"b"})");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 418);
  EXPECT_EQ(response->body, "answer");
  EXPECT_FALSE(response->body_error.has_value());
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_body, R"({"a":"b"})");
  // The client must speak HTTP/1.1 on the wire.
  EXPECT_EQ(seen_version, "HTTP/1.1");
}

TEST(HttpClient, NeverSendsLoopbackRequestsThroughAProxy) {
  LocalServer server([](httplib::Server& s) {
    s.Post("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  });
  // A proxy that is not there: any request routed to it fails.
  ScopedEnv a("http_proxy", std::string("http://127.0.0.1:9"));
  ScopedEnv b("HTTP_PROXY", std::string("http://127.0.0.1:9"));
  ScopedEnv c("ALL_PROXY", std::string("http://127.0.0.1:9"));
  ScopedEnv d("all_proxy", std::string("http://127.0.0.1:9"));
  // Clearing both no_proxy spellings means the direct route must come from the client itself, not
  // from an exemption in the environment.
  ScopedEnv e("no_proxy", std::nullopt);
  ScopedEnv f("NO_PROXY", std::nullopt);
  auto response = http_post(server.url("/x"), "application/json", "{}");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->body, "direct");
}

TEST(HttpClient, UsesTheEnvironmentsProxyForOtherHosts) {
  // A raw listener stands in for the proxy, so the exact request line it receives can be checked.
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener.ok());
  const int port = *listener->port();
  std::string request;
  std::thread proxy([&] {
    auto conn = listener->accept_one([] { return true; });
    if (!conn) return;
    request = conn->read_once(8192, std::chrono::seconds(20));
    (void)conn->write_all("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
  });
  ScopedEnv a("http_proxy", "http://127.0.0.1:" + std::to_string(port));
  ScopedEnv e("no_proxy", std::nullopt);
  ScopedEnv f("NO_PROXY", std::nullopt);
  // The .invalid name cannot resolve, so only a request sent through the proxy can succeed.
  auto response = http_post("http://login.service.invalid/desktop/x", "application/json", "{}");
  // Joined before `request` is read, because the proxy thread writes it.
  proxy.join();
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->body, "proxied");
  // A request to a proxy names the full URL in its request line; position 0 means the request
  // starts with it.
  EXPECT_EQ(request.rfind("POST http://login.service.invalid/desktop/x HTTP/1.1\r\n", 0), 0u) << request;
}

TEST(HttpClient, DoesNotFollowRedirects) {
  int followed = 0;
  LocalServer server([&](httplib::Server& s) {
    s.Post("/from", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/to");
    });
    s.Post("/to", [&](const httplib::Request&, httplib::Response& res) {
      ++followed;
      res.set_content("{}", "application/json");
    });
  });
  auto response = http_post(server.url("/from"), "application/json", "{}");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 307);
  // A 307 comes back as it is, and the target route is never called.
  EXPECT_EQ(followed, 0);
}

TEST(HttpClient, GivesUpAfterTheTotalTimeOut) {
  LocalServer server([](httplib::Server& s) {
    s.Post("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("{}", "application/json");
    });
  });
  // The server would answer after 1.5 s: a failed request shows the limit held.
  auto response = http_post(server.url("/slow"), "application/json", "{}", std::chrono::milliseconds(200));
  // With a 200 ms limit against a 1.5 s answer, the request must fail.
  ASSERT_FALSE(response.ok());
  // 28 is libcurl's timeout error code, CURLE_OPERATION_TIMEDOUT.
  EXPECT_NE(response.error().find("curl error 28"), std::string::npos) << response.error();
  // Pins the default total limit at 30 seconds.
  EXPECT_EQ(kHttpTotalTimeout, std::chrono::seconds(30));
}

TEST(HttpClient, TellsAnUnreadableBodyFromAFailedRequest) {
  LocalServer server([](httplib::Server& s) {
    s.Post("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Declares 100 bytes and sends none: the status and headers arrive, the body does not.
      res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
    });
  });
  auto cut = http_post(server.url("/cut"), "application/json", "{}");
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(cut->status, 200);
  // A cut body keeps the response ok and reports through body_error instead.
  ASSERT_TRUE(cut->body_error.has_value());

  auto listener = LoopbackListener::open();
  const int closed_port = *listener->port();
  // Once the listener is closed, nobody listens on its port, so the connect is refused and the
  // whole request fails.
  listener->close();
  auto refused = http_post("http://127.0.0.1:" + std::to_string(closed_port) + "/x", "application/json", "{}");
  EXPECT_FALSE(refused.ok());
}

TEST(HttpClient, SpeaksOnlyHttpAndHttps) {
  testing::TempDir dir;
  testing::write_file(dir / "secret.txt", "{}");
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener.ok());
  const std::string port = std::to_string(*listener->port());
  // None of these schemes is http or https; the network ones aim at the live listener, so any
  // attempt to connect would show up there.
  for (const std::string& url : std::vector<std::string>{"file://" + (dir / "secret.txt").string(), "ftp://127.0.0.1:" + port + "/x",
                                "dict://127.0.0.1:" + port + "/x", "telnet://127.0.0.1:" + port,
                                "gopher://127.0.0.1:" + port + "/x", "smtp://127.0.0.1:" + port}) {
    auto response = http_post(url, "application/json", "{}");
    EXPECT_FALSE(response.ok()) << url;
  }
  // None of them reached the port.
  int polls = 2;
  // The predicate allows two polling rounds; an empty result means nothing connected.
  EXPECT_FALSE(listener->accept_one([&] { return polls-- > 0; }).has_value());
}

TEST(HttpClient, CutsAnEndlessAnswerAfterOneMebibyte) {
  size_t sent = 0;
  LocalServer server([&](httplib::Server& s) {
    s.Post("/endless", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
        // The server sends 64 KiB chunks and stops by itself at 64 MiB, 64 times the 1 MiB limit.
        const std::string chunk(64 * 1024, 'x');
        sent += chunk.size();
        // Stops on its own well past the limit, so that a client without one ends too.
        return sent < 64 * 1024 * 1024 && sink.write(chunk.data(), chunk.size());
      });
    });
  });
  auto response = http_post(server.url("/endless"), "application/json", "{}");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  ASSERT_TRUE(response->body_error.has_value());
  // 1048576 bytes is the one mebibyte of the test's name.
  EXPECT_NE(response->body_error->find("longer than 1048576 bytes"), std::string::npos) << *response->body_error;
  // What the client keeps is cut at the limit.
  EXPECT_LE(response->body.size(), kHttpMaxBodyBytes);
}

// Bytes waiting on an established connection to 127.0.0.1:port that its
// listener has not accepted yet.
size_t bytes_before_accept(int port) {
  // /proc/net/tcp lists IPv4 sockets one per line after a header line, which the first getline
  // skips.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 01 is established, and inode 0 marks a connection that no process has accepted yet.
    // The queues field is "tx:rx" in hex, so "00000000:0000009A" gives 154 received bytes.
    if (l == local && state == "01" && inode == "0") return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  // 0 when no such connection is listed.
  return 0;
}

// A request to this machine goes only to a socket of our own user; a
// connection its server has not accepted yet already counts as the server's.
TEST(HttpClient, SendsToALoopbackServerOfOurOwnThatIsSlowToAccept) {
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener.ok());
  const int port = *listener->port();
  // The request runs on another thread, since nothing accepts it until the test does.
  auto answer = std::async(std::launch::async, [port] {
    return http_post("http://127.0.0.1:" + std::to_string(port) + "/x", "application/json", "{}");
  });
  // A zero-second wait polls the future without blocking.
  const auto client_done = [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // The request waits in the queue, or the client gave up on the unaccepted connection.
  ASSERT_TRUE(testing::eventually([&] { return bytes_before_accept(port) > 0 || client_done(); }));
  // Keeps trying to accept only while the client is still waiting.
  auto conn = listener->accept_one([&] { return !client_done(); });
  if (conn) {
    (void)conn->read_once(8192, std::chrono::seconds(20));
    (void)conn->write_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  }
  auto response = answer.get();
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
}

TEST(HttpClient, RecognisesLoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "::1", "[::1]", "api.localhost", "LOCALHOST",
                           "Api.LocalHost", "localhost.", "0.0.0.0", "[::]", "[::ffff:127.0.0.1]", "[::ffff:7f00:2]",
                           "[::ffff:0.0.0.0]", "[0:0:0:0:0:0:0:1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  // These look close to loopback names but are not: another address, a longer name, or a short
  // "127.0.0" form.
  for (const char* host : {"128.0.0.1", "127.0.0.1.example", "example.com", "localhost.example", "10.0.0.1", "127.0.0",
                           "[::ffff:10.0.0.1]", "[2001:db8::1]", "localhostx"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

// However the address names this machine, our own service is reached, and
// directly: a proxy from the environment never sees it.
TEST(HttpClient, ReachesAServiceOfOurOwnByEverySpellingOfThisMachine) {
  LocalServer server([](httplib::Server& s) {
    s.Post("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  });
  ScopedEnv a("http_proxy", std::string("http://127.0.0.1:9"));
  ScopedEnv e("no_proxy", std::nullopt);
  ScopedEnv f("NO_PROXY", std::nullopt);
  // The port is recovered by stripping the known prefix from the server's URL.
  const std::string port = server.url("").substr(std::string("http://127.0.0.1:").size());
  for (const std::string host : {"127.0.0.1", "LOCALHOST", "0.0.0.0", "[::ffff:127.0.0.1]", "127.1"}) {
    auto response = http_post("http://" + host + ":" + port + "/x", "application/json", "{}");
    ASSERT_TRUE(response.ok()) << host << ": " << response.error();
    EXPECT_EQ(response->body, "direct") << host;
  }
}

// A server of our own on an IPv6 address that answers one request. On the
// unspecified address it takes IPv4 connections too, as a dual-stack server
// does, and the kernel lists those in its IPv6 table.
class Ipv6Server {
 public:
  // The zeroed struct leaves port 0, so the kernel picks a port, which getsockname reads back.
  explicit Ipv6Server(const std::string& address) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    socklen_t len = sizeof addr;
    // Turning IPV6_V6ONLY off lets a socket on "::" accept IPv4 connections as mapped addresses.
    const int both = 0;
    if (::inet_pton(AF_INET6, address.c_str(), &addr.sin6_addr) != 1 ||
        ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both) != 0 ||
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // On failure port_ stays 0 and no thread starts, so the test's port check fails instead of
      // hanging.
      ADD_FAILURE() << "cannot listen on " << address << ": " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin6_port);
    thread_ = std::thread([this] { answer_one(); });
  }
  ~Ipv6Server() {
    // The join waits for answer_one, which returns after answering, after the client closes, or
    // after a 60 s poll timeout.
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  // A client that refuses the server closes the connection unsent.
  void answer_one() {
    pollfd p{fd_.get(), POLLIN, 0};
    // Waits at most 60 seconds for a connection, so a client that never connects cannot hang the
    // test forever.
    if (::poll(&p, 1, 60'000) != 1) return;
    const UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
    std::string request;
    char buffer[4096];
    pollfd q{conn.get(), POLLIN, 0};
    // Reads until the blank line that ends the headers, followed by the "{}" body that every
    // request here sends.
    while (request.find("\r\n\r\n{}") == std::string::npos && ::poll(&q, 1, 60'000) == 1) {
      const ssize_t n = ::read(conn.get(), buffer, sizeof buffer);
      // EOF or a read error means the client closed, so nothing is answered.
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    // Content-Length 6 is the length of "direct".
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndirect";
    (void)::send(conn.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  // fd_ is declared first, so the socket exists before the constructor body uses it, and thread_
  // last.
  UniqueFd fd_{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port_ = 0;
  std::thread thread_;
};

// Our own service on IPv6 loopback, or on a socket of both families reached
// by either loopback, is found as ours: refused as another user's, the
// person would be signed out at the session's end.
TEST(HttpClient, ReachesAServiceOfOurOwnOnIpv6AndOnBothFamilies) {
  const struct {
    const char* listens;
    const char* host;
  } cases[] = {{"::1", "[::1]"}, {"::", "127.0.0.1"}, {"::", "[::1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("listening on ") + c.listens + ", reached as " + c.host);
    // Each server is destroyed at the end of its iteration, joining its thread before the next
    // case starts.
    Ipv6Server server(c.listens);
    ASSERT_NE(server.port(), 0);
    auto response = http_post("http://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/x",
                              "application/json", "{}");
    EXPECT_TRUE(response.ok()) << response.error();
    // The status and body are checked only when the request succeeded.
    if (!response.ok()) continue;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "direct");
  }
}

}  // namespace
}  // namespace yelt
