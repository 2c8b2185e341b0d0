// The requests the host sends to the login service.
#pragma once

#include <string>
#include <string_view>

#include "common/json_io.h"
#include "common/result.h"
#include "platform/http_client.h"

namespace yelt {

// The base URL without its trailing "/" characters, followed by `path`.
std::string login_service_url(std::string_view broker_url, std::string_view path);

// POST /desktop/session/exchange with {"code_verifier","handoff","state"}.
Result<HttpResponse> request_session_exchange(const std::string& broker_url, const std::string& handoff,
                                              const std::string& state, const std::string& code_verifier);

// POST /desktop/session/refresh with {"refresh_token"}.
Result<HttpResponse> request_session_refresh(const std::string& broker_url, const std::string& refresh_token);

// POST /desktop/session/revoke with {"refresh_token"}; the outcome is not looked at.
void request_session_revoke(const std::string& broker_url, const std::string& refresh_token);

// The success body as JSON, or the client's error text. The text never
// quotes the body, which may hold tokens.
Result<json> read_answer_json(const HttpResponse& response);

inline bool is_success_status(long status) { return status >= 200 && status <= 299; }

}  // namespace yelt
