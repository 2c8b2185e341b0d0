// Sign-in through the system browser: PKCE (S256), a one-shot listener on
// the loopback address for the redirect back, and the handoff exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/json_io.h"
#include "common/result.h"
#include "platform/loopback_listener.h"

namespace yelt {

struct AuthState;

inline constexpr int64_t kLoginLifetimeSeconds = 300;
// A browser sends its request at once; a connection that stays silent this
// long is not the browser.
inline constexpr std::chrono::milliseconds kCallbackReadTimeout{30000};

inline constexpr const char* kBrowserStartFailedPrefix = "AUTH_SERVICE_UNAVAILABLE: 浏览器启动失败: ";
// After the opener's exit status: the service may be fine, the browser is what
// failed (Debian's chromium refuses to start as root), so say how to pick another.
inline constexpr const char* kChooseAnotherBrowser =
    "：系统浏览器无法启动，可用环境变量 BROWSER 或 xdg-settings set default-web-browser 选择其他浏览器";

inline constexpr const char* kCallbackPendingPage = "登录未完成，请返回工具重新发起登录。";
inline constexpr const char* kCallbackFailurePage = "登录回调无效或已过期，请返回工具重新发起登录。";
inline constexpr const char* kCallbackSuccessPage = "登录完成，可以返回耶尔特格式转换工具。";
inline constexpr const char* kCallbackDeclinedPage = "已取消登录，可以返回耶尔特格式转换工具。";

// Starts a sign-in and answers {"started","url","redirect_uri","expires_at","mode"}
// without waiting for it; the outcome shows in the account status.
Result<json> start_browser_login(const std::shared_ptr<AuthState>& state);

// Body of the callback thread: serves connections of our own user until one
// carries a handoff, or the service's `error` for a login it ended, or until the clock has passed `accept_until`, then
// closes the listener. Connections of other local users are dropped unread
// and leave the pending login in place.
void serve_login_callback(LoopbackListener listener, std::shared_ptr<AuthState> state, int64_t accept_until,
                          std::chrono::milliseconds read_timeout = kCallbackReadTimeout) noexcept;

// Opens a URL in the user's browser through the desktop opener.
Status open_in_browser(const std::string& url);

// `label` + "-" + 43 base64url characters of 32 random bytes.
std::string random_url_token(std::string_view label);
std::string base64url_encode(std::span<const uint8_t> bytes);
// base64url(SHA-256(verifier)), no padding.
std::string pkce_challenge(std::string_view verifier);
// Every byte but ASCII letters and digits as "%XX".
std::string percent_encode_strict(std::string_view text);

// Text safe to place in HTML, attribute values included.
std::string html_escape(std::string_view text);

// The query parameters of the request in the first bytes the browser sent.
std::map<std::string, std::string> callback_query_parameters(std::string_view request_bytes);
// The complete HTTP reply that shows `page_text`.
std::string callback_reply(std::string_view page_text);

}  // namespace yelt
