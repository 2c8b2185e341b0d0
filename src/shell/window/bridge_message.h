// The page side of the command bridge: the injected script and the messages
// it sends. Every message carries the window's random token, which only the
// script injected into the window's top frame holds.
#pragma once

#include <optional>
#include <string>

#include "common/json_io.h"
#include "common/result.h"
#include "shell/command_dispatch.h"

namespace yelt {

inline constexpr const char* kBridgeRefused = "command bridge refused a message without the window's token";

struct BridgeCall {
  std::string command;
  json args;  // always an object
};

// 32 random bytes as hex.
Result<std::string> new_bridge_token();

// None when the message is malformed or its token is not `token`.
std::optional<BridgeCall> read_bridge_message(const std::string& message_json, const std::string& token);

// What travels back: "v" and the answer's JSON text, or "e" and the error text.
std::string bridge_reply_text(const CommandAnswer& answer);

// Defines the page's global API object `object_name` with core.invoke, which
// posts to `handler_name` and resolves with the answer or rejects with the
// plain error text.
std::string bridge_script(const std::string& token, const std::string& object_name, const std::string& handler_name);

// Automation only: records the page's policy violations for the tests.
std::string policy_violation_recorder_script();

}  // namespace yelt
