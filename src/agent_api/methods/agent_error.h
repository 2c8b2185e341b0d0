// The one failure record of every agent method, and the result types built on it.
#pragma once

#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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
class [[nodiscard]] AgentResult {
 public:
  AgentResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  AgentResult(AgentError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const AgentError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, AgentError> v_;
};

template <>
class [[nodiscard]] AgentResult<void> {
 public:
  AgentResult() = default;
  AgentResult(AgentError error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const AgentError& error() const { return *error_; }

 private:
  std::optional<AgentError> error_;
};

using AgentStatus = AgentResult<void>;

}  // namespace yelt
