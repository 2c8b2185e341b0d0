// The one failure record of every agent method, and the result types built on it.
#pragma once

#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/result.h"

namespace yelt {

struct AgentError {
  std::string kind;                    // sent as error_code
  std::string code;                    // "agent.<area>.<reason>", sent as message and message_key
  std::optional<std::string> details;  // JSON text; only the input probe fills it
  bool retryable = false;
};

AgentError make_agent_error(std::string_view kind, std::string_view code, bool retryable);

// A failed resolution of a new output's parent folder; the cause is dropped.
AgentError scope_denied_error(const std::error_code& cause);

// Maps an account host's error text by its upper-case prefix; nothing of the
// text reaches the agent.
AgentError map_backend_error(std::string text);

template <class T>
using AgentResult = Expected<T, AgentError>;
using AgentStatus = AgentResult<void>;

}  // namespace yelt
