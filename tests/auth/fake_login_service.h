// A login service on 127.0.0.1 for the tests. It hands out handoffs from its
// login page, checks the PKCE challenge, the exact request bodies and that a
// handoff is used once, and can be told to fail, delay or cut its answers.
// A login page request with `account=NAME` signs in the account NAME instead
// of the usual user, as another person with an account of their own would.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json_io.h"

namespace httplib {
class Server;
}

namespace yelt::testing {

struct FakeReply {
  int status = 200;
  std::optional<std::string> body;  // empty: the service's normal answer
  int delay_ms = 0;
  bool cut_body = false;  // sends the head, then closes before the body
  std::function<void()> before_answer = nullptr;  // runs before the answer is sent (a gate of the test's own)
};

struct ReceivedRequest {
  std::string path;
  std::string content_type;
  std::string body;
};

class FakeLoginService {
 public:
  FakeLoginService();
  ~FakeLoginService();
  FakeLoginService(const FakeLoginService&) = delete;
  FakeLoginService& operator=(const FakeLoginService&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Closes the port: afterwards requests find nobody listening.
  void stop();

  void set_exchange_reply(FakeReply reply);
  void set_refresh_reply(FakeReply reply);
  void set_revoke_reply(FakeReply reply);
  // The session object answered to a good exchange or refresh; "refresh_token"
  // is replaced with a freshly issued token unless `keep_token` is set.
  void set_session(json session, bool issue_token = true);

  std::vector<ReceivedRequest> requests(const std::string& path) const;
  size_t count(const std::string& path) const { return requests(path).size(); }
  // Everything the service found wrong with what it was sent.
  std::vector<std::string> violations() const;

  // Tokens and handoffs it issued (never print them).
  std::vector<std::string> issued_refresh_tokens() const;
  std::vector<std::string> issued_handoffs() const;
  // Makes a refresh token valid for refresh requests.
  void accept_refresh_token(const std::string& token);

 private:
  struct Handoff {
    std::string state;
    std::string challenge;
    bool used = false;
    std::optional<std::string> account;  // who signed in, when not the usual user
  };
  void violation(std::string text);
  std::string issue_token(const char* prefix);
  // The session answer, with a fresh refresh token when tokens are issued. Called under the mutex.
  std::string issued_session(const std::optional<std::string>& account = std::nullopt);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Handoff> handoffs_;
  std::vector<std::string> refresh_tokens_;
  std::vector<ReceivedRequest> received_;
  std::vector<std::string> violations_;
  FakeReply exchange_reply_, refresh_reply_, revoke_reply_;
  json session_;
  bool issue_token_ = true;
  uint64_t counter_ = 0;
};

}  // namespace yelt::testing
