#include "auth/fake_login_service.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace yelt::testing {
namespace {

// Encodes bytes as unpadded base64url by feeding 8 bits at a time into an accumulator and emitting
// one character whenever 6 or more bits are pending. For a 32-byte SHA-256 digest, 256 bits give
// 42 full characters with 4 bits left over, so the result is 43 characters, the length the login
// start checks.
std::string base64url(const unsigned char* data, size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // Only the pending low bits are ever read, because each output masks with 63, so bits shifted
    // past the top of acc do no harm.
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += abc[(acc >> bits) & 63];
    }
  }
  // Left-over bits (2 or 4) are shifted up to fill a last 6-bit group with zero bits; no '='
  // padding is added.
  if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
  return out;
}

// The PKCE S256 transform: base64url of the SHA-256 of the verifier, compared as text with the
// stored challenge.
std::string s256(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return base64url(digest, len);
}

// A body must be exactly the compact object of these text members in byte order.
std::optional<json> exact_body(const std::string& body, std::initializer_list<const char*> keys) {
  // With exceptions off, malformed JSON yields a discarded value instead of throwing out of the
  // handler.
  auto parsed = json::parse(body, nullptr, false);
  // The size check together with the per-key check rejects both extra and missing members; an
  // added "client_id", for example, fails here.
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != keys.size()) return std::nullopt;
  for (const char* key : keys) {
    if (!parsed.contains(key) || !parsed[key].is_string()) return std::nullopt;
  }
  // Re-serializing and comparing bytes rejects any whitespace, escaping or member order that
  // differs from the compact dump, for example a space after a colon.
  if (parsed.dump() != body) return std::nullopt;
  return parsed;
}

// Runs on the server thread after the handler has released the mutex, so a blocking before_answer
// or a delay holds up only this request.
void send_reply(const FakeReply& reply, const std::string& normal_body, httplib::Response& res) {
  if (reply.before_answer) reply.before_answer();
  if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
  res.status = reply.status;
  const std::string body = reply.body.value_or(normal_body);
  if (reply.cut_body) {
    // Declares a length 100 bytes beyond the body, and the provider fails on its first call, so
    // the headers go out and the connection closes without any of the body.
    res.set_content_provider(body.size() + 100, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  res.set_content(body, "application/json");
}

}  // namespace

// Routes are registered before binding, and the constructor returns only once the server runs, so
// port() and base_url() are usable at once.
FakeLoginService::FakeLoginService() : server_(std::make_unique<httplib::Server>()) {
  session_ = json{{"subject_id", "user-42"},
                  {"username", "li.lei"},
                  {"display_name", "李雷"},
                  {"email", "li.lei@example.com"},
                  {"expires_in", 3600}};

  server_->Get("/desktop/login/start", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // The login start has no body, so the full target with its query goes in the body slot and the
    // content type stays empty.
    received_.push_back({req.path, "", req.target});
    const std::string redirect = req.get_param_value("redirect_uri");
    const std::string prefix = "http://127.0.0.1:";
    if (redirect.rfind(prefix, 0) != 0 || redirect.size() < prefix.size() + 10 ||
        redirect.substr(redirect.size() - 9) != "/callback") {
      // Violations are only recorded: the handoff is still issued and the redirect sent, so tests
      // detect bad input through violations().
      violation("login start: bad redirect_uri");
    }
    if (req.get_param_value("code_challenge_method") != "S256") violation("login start: method is not S256");
    if (req.get_param_value("code_challenge").size() != 43) violation("login start: challenge is not 43 characters");
    const std::string handoff = issue_token("handoff");
    handoffs_[handoff] = Handoff{req.get_param_value("state"), req.get_param_value("code_challenge"), false, std::nullopt};
    if (req.has_param("account")) handoffs_[handoff].account = req.get_param_value("account");
    res.status = 302;
    // Hands the handoff and the unchanged state back to the caller's callback, as the browser step
    // of the flow would.
    res.set_header("Location", redirect + "?handoff=" + handoff + "&state=" + req.get_param_value("state"));
  });

  server_->Post("/desktop/session/exchange", [this](const httplib::Request& req, httplib::Response& res) {
    FakeReply reply;
    std::string normal;
    {
      std::lock_guard lock(mutex_);
      received_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
      // The reply is copied under the lock, so a concurrent set_exchange_reply cannot change it
      // partway through an answer.
      reply = exchange_reply_;
      auto body = exact_body(req.body, {"code_verifier", "handoff", "state"});
      // A wrong content type is only recorded; the exchange still goes on.
      if (req.get_header_value("Content-Type") != "application/json") violation("exchange: content type");
      // Failed checks answer 400 at once; the configured FakeReply applies only to an exchange
      // that passed every check.
      if (!body) {
        violation("exchange: body is not the exact compact object");
        res.status = 400;
        return;
      }
      auto it = handoffs_.find((*body)["handoff"].get<std::string>());
      if (it == handoffs_.end() || it->second.used) {
        if (it == handoffs_.end()) violation("exchange: unknown handoff");
        else violation("exchange: handoff used twice");
        res.status = 400;
        return;
      }
      // The handoff is marked used before state and verifier are compared, so a failed attempt
      // also spends it and a retry reports "used twice".
      it->second.used = true;
      if (it->second.state != (*body)["state"].get<std::string>()) {
        violation("exchange: state differs from the login start");
        res.status = 400;
        return;
      }
      if (s256((*body)["code_verifier"].get<std::string>()) != it->second.challenge) {
        violation("exchange: verifier does not match the challenge");
        res.status = 400;
        return;
      }
      normal = issued_session(it->second.account);
    }
    send_reply(reply, normal, res);
  });

  server_->Post("/desktop/session/refresh", [this](const httplib::Request& req, httplib::Response& res) {
    FakeReply reply;
    std::string normal;
    {
      std::lock_guard lock(mutex_);
      received_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
      reply = refresh_reply_;
      if (req.get_header_value("Content-Type") != "application/json") violation("refresh: content type");
      auto body = exact_body(req.body, {"refresh_token"});
      if (!body) {
        violation("refresh: body is not the exact compact object");
        res.status = 400;
        return;
      }
      const auto token = (*body)["refresh_token"].get<std::string>();
      // Tokens stay in the list after use, so one refresh token can refresh any number of times;
      // the list holds issued and accepted tokens alike.
      if (std::find(refresh_tokens_.begin(), refresh_tokens_.end(), token) == refresh_tokens_.end()) {
        violation("refresh: unknown refresh token");
        res.status = 401;
        return;
      }
      // Refresh never carries an account, so it always answers with the configured session.
      normal = issued_session();
    }
    send_reply(reply, normal, res);
  });

  server_->Post("/desktop/session/revoke", [this](const httplib::Request& req, httplib::Response& res) {
    FakeReply reply;
    {
      std::lock_guard lock(mutex_);
      received_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
      reply = revoke_reply_;
      if (req.get_header_value("Content-Type") != "application/json") violation("revoke: content type");
      // Revoke checks only the body shape, not whether the token was issued, and always answers
      // through the configured reply with "{}" as the normal body.
      if (!exact_body(req.body, {"refresh_token"})) violation("revoke: body is not the exact compact object");
    }
    send_reply(reply, "{}", res);
  });

  port_ = server_->bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks this thread until stop(); the loop after it waits for the server to
  // run, so an early test request is not refused.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeLoginService::~FakeLoginService() { stop(); }

// The joinable guard turns a second call, such as the destructor after an explicit stop(), into a
// no-op.
void FakeLoginService::stop() {
  if (thread_.joinable()) {
    // The stop must come before the join, since listen_after_bind returns only once the server is
    // stopped.
    server_->stop();
    thread_.join();
  }
}

void FakeLoginService::set_exchange_reply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  exchange_reply_ = std::move(reply);
}
void FakeLoginService::set_refresh_reply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  refresh_reply_ = std::move(reply);
}
void FakeLoginService::set_revoke_reply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  revoke_reply_ = std::move(reply);
}
// Applies to later answers; with issue_token false no refresh_token is added, and the session is
// sent exactly as given.
void FakeLoginService::set_session(json session, bool issue_token) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
  issue_token_ = issue_token;
}

// Returns copies in arrival order, matched on the exact path; a login start is filed under its
// path without the query.
std::vector<ReceivedRequest> FakeLoginService::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<ReceivedRequest> out;
  for (const auto& r : received_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::vector<std::string> FakeLoginService::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

std::vector<std::string> FakeLoginService::issued_refresh_tokens() const {
  std::lock_guard lock(mutex_);
  return refresh_tokens_;
}

std::vector<std::string> FakeLoginService::issued_handoffs() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Map order sorts by the handoff string, not by issue order.
  for (const auto& [h, _] : handoffs_) out.push_back(h);
  return out;
}

void FakeLoginService::accept_refresh_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  refresh_tokens_.push_back(token);
}

// Takes no lock because every caller already holds mutex_, and locking the non-recursive mutex
// again would deadlock.
void FakeLoginService::violation(std::string text) { violations_.push_back(std::move(text)); }

std::string FakeLoginService::issued_session(const std::optional<std::string>& account) {
  json session = session_;
  // With an account, the answer holds only subject_id and username, both set to that name; the
  // other fields of the configured session are dropped.
  if (account) session = json{{"subject_id", *account}, {"username", *account}};
  if (issue_token_) {
    session["refresh_token"] = issue_token("rt");
    // Remembering the token makes a later refresh with it succeed.
    refresh_tokens_.push_back(session["refresh_token"].get<std::string>());
  }
  return session.dump();
}

std::string FakeLoginService::issue_token(const char* prefix) {
  std::random_device rd;
  unsigned char bytes[24];
  // Each byte takes the low 8 bits of one random_device draw.
  for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  // The counter keeps tokens distinct; a token looks like "rt-3-" followed by 32 characters, since
  // 24 bytes are 192 bits, exactly 32 base64url characters. counter_ changes only while callers
  // hold mutex_.
  return std::string(prefix) + "-" + std::to_string(++counter_) + "-" + base64url(bytes, sizeof bytes);
}

}  // namespace yelt::testing
