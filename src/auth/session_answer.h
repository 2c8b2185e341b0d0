// Reading the session that the login service answers to an exchange or a refresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_io.h"

namespace yelt {

struct SessionAnswer {
  std::string subject_id;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  int64_t expires_in = 3600;
  std::optional<std::string> refresh_token;
};

// Empty when the answer has no usable subject; every other field falls back.
// `fallback_refresh_token` stands in when the answer carries no token.
std::optional<SessionAnswer> read_session_answer(const json& answer,
                                                 const std::optional<std::string>& fallback_refresh_token);

}  // namespace yelt
