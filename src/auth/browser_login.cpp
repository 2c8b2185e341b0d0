#include "auth/browser_login.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "auth/auth_errors.h"
#include "auth/auth_state.h"
#include "auth/login_service.h"
#include "auth/persisted_session.h"
#include "auth/session_answer.h"
#include "common/clock.h"
#include "common/errno_text.h"
#include "common/fd_io.h"
#include "common/operational_log.h"
#include "common/percent_decoding.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "platform/desktop_opener.h"
#include "platform/private_dir.h"
#include "platform/system_random.h"
#include "platform/thread_name.h"

namespace yelt {
namespace {

bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one code point of valid UTF-8 at `i`, moving `i` past it.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// The second white-space separated word of the line.
std::string_view second_word(std::string_view line) {
  size_t i = 0;
  int word = 0;
  while (i < line.size()) {
    size_t start = i;
    char32_t c = next_code_point(line, i);
    if (is_unicode_space(c)) continue;
    size_t end = i;
    while (i < line.size()) {
      size_t before = i;
      c = next_code_point(line, i);
      if (is_unicode_space(c)) {
        i = before;
        break;
      }
      end = i;
    }
    if (++word == 2) return line.substr(start, end - start);
  }
  return {};
}

std::string login_url(const std::string& broker_url, const std::string& state, const std::string& redirect_uri,
                      const std::string& challenge) {
  return login_service_url(broker_url, "/desktop/login/start") + "?state=" + percent_encode_strict(state) +
         "&redirect_uri=" + percent_encode_strict(redirect_uri) + "&code_challenge=" + percent_encode_strict(challenge) +
         "&code_challenge_method=S256";
}

// The pending login when the request carries its state, or none: a request
// with another state (any page the person has open can guess at loopback
// ports) is not the answer the sign-in waits for, and leaves it alone. With
// `take`, the login is taken out of its slot under the same hold of the lock,
// used up from here on whatever follows.
Result<std::optional<PendingLogin>> claim_pending_login(AuthState& state, const std::string& returned_state, bool take) {
  auto guard = state.pending_login.lock();
  if (!guard) return fail(kAuthStateLockPoisoned);
  auto& pending = **guard;
  if (!pending || pending->state != returned_state) return std::optional<PendingLogin>();
  std::optional<PendingLogin> claimed = pending;
  if (take) pending.reset();
  return claimed;
}

// Everything after the handoff and state were read; fails with the reason.
Status complete_login(AuthState& state, const std::string& handoff, const PendingLogin& pending) {
  const auto base = login_service_base(state);
  if (!base) return fail(base.error());
  auto response = request_session_exchange(*base, handoff, pending.state, pending.code_verifier);
  if (!response) return fail(kLoginUnavailablePrefix + response.error());
  if (!is_success_status(response->status)) {
    return fail(kLoginRejectedPrefix + status_with_reason(response->status) + ")");
  }
  auto body = read_answer_json(*response);
  if (!body) return fail(kLoginInvalidPrefix + body.error());
  auto answer = read_session_answer(*body, std::nullopt);
  if (!answer) return fail(kLoginMissingSubject);
  const int64_t expires_at = unix_now() + answer->expires_in;

  std::lock_guard writes(state.session_writes);
  PersistedAuthSession record{answer->subject_id, expires_at,          answer->refresh_token,
                              answer->username,   answer->display_name, answer->email};
  if (auto saved = save_persisted_session(record); !saved) {
    return fail(kCredentialStoreUnavailablePrefix + saved.error());
  }
  YELT_TRY_STATUS(write_session_fields(state, SessionValues{answer->subject_id, answer->username, answer->display_name,
                                                           answer->email, expires_at, answer->refresh_token}));
  clear_refresh_failure(state);
  return {};
}

// The error of the service's refusal comes from the network: only a short
// code and description of printable ASCII (as RFC 6749 allows) reach the
// window, anything else is left out.
bool short_printable(std::string_view text, size_t max_bytes, bool spaces) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (const char c : text) {
    if (c < (spaces ? 0x20 : 0x21) || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

std::string service_refusal(const std::map<std::string, std::string>& params) {
  std::string text = kLoginRefusedByService;
  const auto error = params.find("error");
  if (error == params.end() || !short_printable(error->second, 64, false)) return text;
  text += ": " + error->second;
  const auto description = params.find("error_description");
  if (description != params.end() && short_printable(description->second, 200, true)) {
    text += " (" + description->second + ")";
  }
  return text;
}

// How the login service tells that the person pressed "取消登录" rather than
// that it refused the sign-in itself.
constexpr std::string_view kDeclinedDescription = "the person declined the sign-in";

// The browser sees only the page; the window learns the reason through the
// account status.
void remember_login_outcome(AuthState& state, const Status& outcome) {
  auto guard = state.login_failure.lock();
  if (!guard) return;
  if (outcome) {
    (**guard).reset();
  } else {
    **guard = outcome.error();
  }
}

// The page for the browser, and whether the sign-in is over with it.
struct CallbackAnswer {
  const char* page;
  bool over;
};

CallbackAnswer handle_callback_request(AuthState& state, std::string_view request_bytes) {
  auto params = callback_query_parameters(request_bytes);
  const auto handoff = params.find("handoff");
  // The service sends the browser back with an error instead of a handoff
  // when it ends the sign-in.
  const bool refused = handoff == params.end() && params.contains("error");
  if (handoff == params.end() && !refused) return {kCallbackPendingPage, false};
  const auto returned_state = params.find("state");
  const bool usable = refused || !handoff->second.empty();
  auto claimed = claim_pending_login(state, returned_state == params.end() ? std::string() : returned_state->second,
                                     usable);
  Status outcome;
  if (!claimed) {
    outcome = fail(claimed.error());
  } else if (!*claimed) {
    return {kCallbackFailurePage, false};
  } else if (!usable || (*claimed)->expires_at < unix_now()) {
    outcome = fail(kLoginCallbackInvalid);
  } else if (refused && params["error"] == "access_denied" &&
             params["error_description"] == kDeclinedDescription) {
    // The person's own "no" is no fault of the callback or the service.
    remember_login_outcome(state, fail(kLoginDeclined));
    return {kCallbackDeclinedPage, true};
  } else if (refused) {
    // The window is told why.
    outcome = fail(service_refusal(params));
  } else {
    outcome = complete_login(state, handoff->second, **claimed);
  }
  remember_login_outcome(state, outcome);
  return {outcome ? kCallbackSuccessPage : kCallbackFailurePage, true};
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string base64url_encode(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string random_url_token(std::string_view label) {
  std::array<uint8_t, 32> bytes{};
  if (auto filled = fill_random(bytes); !filled) {
    // Without randomness no login can be made safe; this does not happen on a working system.
    log_line("DIRUVazavodur cannot read the system random source: " + filled.error());
    std::abort();
  }
  return std::string(label) + "-" + base64url_encode(bytes);
}

std::string pkce_challenge(std::string_view verifier) {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return base64url_encode(std::span<const uint8_t>(digest.data(), length));
}

std::string percent_encode_strict(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::map<std::string, std::string> callback_query_parameters(std::string_view request_bytes) {
  const std::string text = to_valid_utf8(request_bytes);
  std::string_view line(text);
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  const std::string_view target = second_word(line);
  std::map<std::string, std::string> params;
  const auto question = target.find('?');
  if (question == std::string_view::npos) return params;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    params[to_valid_utf8(percent_decode(name))] = to_valid_utf8(percent_decode(value));
  }
  return params;
}

std::string callback_reply(std::string_view page_text) {
  const std::string body = "<html><meta charset=\"utf-8\"><body>" + std::string(page_text) + "</body></html>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void serve_login_callback(LoopbackListener listener, std::shared_ptr<AuthState> state, int64_t accept_until,
                          std::chrono::milliseconds read_timeout) noexcept {
  // Nothing may end the program from this thread: an unexpected failure
  // (memory) shows the failure page, or ends the wait without a reply.
  // A browser connects ahead of need and asks for other things (its icon),
  // and other pages may send guesses: the listener answers them and waits on
  // for the one that carries this login's state, or until the login expires.
  bool over = false;
  while (!over) {
    std::optional<LoopbackConnection> connection;
    const char* page = kCallbackFailurePage;
    try {
      connection = listener.accept_one([accept_until] { return unix_now() <= accept_until; });
      if (!connection) break;
      const std::string request = connection->read_once(8192, read_timeout);
      const CallbackAnswer answer = handle_callback_request(*state, request);
      page = answer.page;
      over = answer.over;
    } catch (...) {
      over = true;
    }
    if (connection) {
      try {
        (void)connection->write_all(callback_reply(page));
      } catch (...) {
      }
      connection->close();
    }
  }
  listener.close();
}

namespace {

std::string login_page_name() { return random_url_token("login") + ".html"; }

Status write_login_page(const std::string& page_name, const std::string& login_url) {
  YELT_TRY(auto dir, PrivateDir::open_runtime_dir());
  const std::string href = html_escape(login_url);
  const std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                           "<meta name=\"referrer\" content=\"no-referrer\">"
                           "<meta http-equiv=\"refresh\" content=\"0;url=" + href + "\"></head>"
                           "<body><a href=\"" + href + "\">" + href + "</a></body></html>";
  UniqueFd fd(::openat(dir.fd(), page_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(page_name + ": " + errno_text(errno));
  auto written = write_all(fd.get(), page);
  fd.reset();
  if (!written) {
    ::unlinkat(dir.fd(), page_name.c_str(), 0);
    return fail(page_name + ": " + written.error());
  }
  return {};
}

void remove_login_page(const std::string& page_name) noexcept {
  try {
    if (auto dir = PrivateDir::open_runtime_dir()) ::unlinkat(dir->fd(), page_name.c_str(), 0);
  } catch (...) {
    // Left behind: the page is readable by us alone.
  }
}

std::string login_page_path(const std::string& page_name) { return private_runtime_dir() + "/" + page_name; }

}  // namespace

Status open_in_browser(const std::string& url) {
  auto opened = open_with_desktop(url);
  if (!opened) return fail(std::string(kBrowserStartFailedPrefix) + opened.error());
  if (!opened->success()) {
    const std::string how = opened->code ? "exit code: " + std::to_string(*opened->code)
                                         : "signal: " + std::to_string(opened->signal.value_or(0));
    return fail("AUTH_SERVICE_UNAVAILABLE: 浏览器启动失败 (" + how + ")" + kChooseAnotherBrowser);
  }
  return {};
}

Result<json> start_browser_login(const std::shared_ptr<AuthState>& state) {
  // Without a login service there is nothing to send the browser to.
  const auto base = login_service_base(*state);
  if (!base) return fail(base.error());
  auto listener = LoopbackListener::open();
  if (!listener) return fail("AUTH_SERVICE_UNAVAILABLE: 无法创建本地登录回调: " + listener.error());
  const auto port = listener->port();
  if (!port) return fail("AUTH_SERVICE_UNAVAILABLE: 无法读取登录回调端口: " + port.error());

  PendingLogin pending;
  pending.state = random_url_token("state");
  pending.code_verifier = random_url_token("verifier");
  pending.expires_at = unix_now() + kLoginLifetimeSeconds;
  const std::string challenge = pkce_challenge(pending.code_verifier);
  const std::string login_state = pending.state;
  const int64_t expires_at = pending.expires_at;
  {
    auto guard = state->pending_login.lock();
    if (!guard) return fail(kAuthStateLockPoisoned);
    **guard = std::move(pending);
  }
  // What went wrong with an earlier login says nothing about this one.
  if (auto failure = state->login_failure.lock()) (**failure).reset();

  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(*port) + "/callback";
  const std::string url = login_url(*base, login_state, redirect_uri, challenge);

  // Every local user can read the command lines of the opener and the
  // browser, so they get the path of a page that only we can read, which
  // forwards the browser to the login address with its state and challenge.
  const std::string page_name = login_page_name();
  if (auto written = write_login_page(page_name, url); !written) {
    return fail(std::string(kBrowserStartFailedPrefix) + written.error());
  }

  try {
    std::thread([listener = std::move(*listener), state, expires_at, page_name]() mutable {
      set_current_thread_name("yelt-auth-callback");
      serve_login_callback(std::move(listener), std::move(state), expires_at);
      remove_login_page(page_name);
    }).detach();
  } catch (const std::system_error& e) {
    remove_login_page(page_name);
    return fail("AUTH_SERVICE_UNAVAILABLE: 无法启动登录回调: " + e.code().message());
  }

  json answer = {{"started", true},
                 {"url", url},
                 {"redirect_uri", redirect_uri},
                 {"expires_at", expires_at},
                 {"mode", "authorization_code_pkce_loopback"}};
  YELT_TRY_STATUS(open_in_browser(login_page_path(page_name)));
  return answer;
}

}  // namespace yelt
