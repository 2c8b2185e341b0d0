// The error texts of the account session. Callers (the page, the agent API)
// test the upper-case code before the first colon.
#pragma once

#include <string>

namespace yelt {

inline constexpr const char* kAuthStateLockPoisoned = "auth state lock poisoned";
inline constexpr const char* kAuthRequired = "AUTH_REQUIRED: 请先登录后再保存到本地";
inline constexpr const char* kRefreshMissingSubject = "AUTH_SESSION_EXPIRED: 会话续期缺少用户标识";
inline constexpr const char* kRefreshRejectedPrefix = "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (";
inline constexpr const char* kRefreshUnavailablePrefix = "AUTH_SERVICE_UNAVAILABLE: 会话续期服务不可用: ";
inline constexpr const char* kRefreshInvalidPrefix = "AUTH_CALLBACK_INVALID: 会话续期响应无效: ";
inline constexpr const char* kCredentialStoreUnavailablePrefix = "AUTH_CREDENTIAL_STORE_UNAVAILABLE: ";
inline constexpr const char* kDevLoginDisabled = "development login is disabled";
// Why a browser login failed at the callback, for the window.
inline constexpr const char* kLoginCallbackInvalid = "AUTH_CALLBACK_INVALID: 登录回调无效或已过期";
inline constexpr const char* kLoginUnavailablePrefix = "AUTH_SERVICE_UNAVAILABLE: 登录服务不可用: ";
inline constexpr const char* kLoginRejectedPrefix = "AUTH_CALLBACK_INVALID: 登录被拒绝 (";
inline constexpr const char* kLoginInvalidPrefix = "AUTH_CALLBACK_INVALID: 登录响应无效: ";
inline constexpr const char* kLoginMissingSubject = "AUTH_CALLBACK_INVALID: 登录响应缺少用户标识";
// The service sent the browser back with an error instead of a handoff.
inline constexpr const char* kLoginRefusedByService = "AUTH_CALLBACK_INVALID: 登录服务未完成登录";
// The person declined the sign-in at the service (its `access_denied`).
inline constexpr const char* kLoginDeclined = "AUTH_LOGIN_DECLINED: 已在浏览器中取消登录";
// No address of a login service was given and none is installed beside the program.
inline constexpr const char* kSignInNotSetUp =
    "AUTH_SERVICE_UNAVAILABLE: 未设置登录服务：没有设置 YELT_AUTH_BROKER_URL，程序旁也没有安装 yelt-login-service";
inline constexpr const char* kLocalServiceFailedPrefix = "AUTH_SERVICE_UNAVAILABLE: 登录服务未能启动: ";

// "401 Unauthorized"; a code without a standard phrase gets "<unknown status code>".
std::string status_with_reason(long status);

}  // namespace yelt
