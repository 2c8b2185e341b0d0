/*
 * Builds and checks both ends of the page's command bridge: a random hex token, a script that
 * embeds the token in the page's API object, parsing of posted messages against that token, and
 * the one-letter-prefixed reply text that the script decodes.
 */
#include "shell/window/bridge_message.h"

#include <array>
#include <cstdint>

#include "common/hex_text.h"
#include "common/utf8.h"
#include "platform/system_random.h"

namespace yelt {

namespace {

bool same_token(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every byte is compared without stopping at the first difference, so the time taken depends
  // only on the length and not on where the strings differ.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Result<std::string> new_bridge_token() {
  std::array<uint8_t, 32> raw{};
  if (auto ok = fill_random(raw); !ok) return fail("bridge token: " + ok.error());
  return hex_encode(raw);
}

std::optional<BridgeCall> read_bridge_message(const std::string& message_json, const std::string& token) {
  // An empty expected token refuses every message, so a window whose token was never made accepts
  // no commands.
  if (token.empty()) return std::nullopt;
  auto parsed = parse_json(message_json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& message = *parsed;
  const auto t = message.find("token");
  if (t == message.end() || !t->is_string() || !same_token(t->get<std::string>(), token)) return std::nullopt;
  const auto c = message.find("cmd");
  if (c == message.end() || !c->is_string()) return std::nullopt;
  BridgeCall call{c->get<std::string>(), json::object()};
  // Args that are missing or not an object stay an empty object; for example, "args": [1, 2]
  // becomes {}.
  if (const auto a = message.find("args"); a != message.end() && a->is_object()) call.args = *a;
  return call;
}

std::string bridge_reply_text(const CommandAnswer& answer) {
  // An answer whose json_text is {"n":1} travels as v{"n":1}, and the script tests the first
  // character and parses the rest.
  return answer.ok ? "v" + to_valid_utf8(answer.json_text) : "e" + to_valid_utf8(answer.error);
}

std::string bridge_script(const std::string& token, const std::string& object_name, const std::string& handler_name) {
  // The hex token contains no quote, so splicing it into the string literal keeps the script's
  // syntax intact.
  return R"JS((() => {
  "use strict";
  const token = ")JS" + token + R"JS(";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[")JS" + handler_name + R"JS("];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  async function invoke(cmd, args) {
    const answer = await post({ token, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    if (typeof answer !== "string" || answer.length === 0) throw "command bridge gave no answer";
    if (answer[0] === "v") return JSON.parse(answer.slice(1));
    throw answer.slice(1);
  }
  const api = Object.freeze({ core: Object.freeze({ invoke }) });
  Object.defineProperty(window, ")JS" + object_name + R"JS(", { value: api, writable: false, configurable: false });
})();
)JS";
}

std::string policy_violation_recorder_script() {
  return R"JS((() => {
  const seen = [];
  Object.defineProperty(window, "__yeltPolicyViolations", { value: seen, writable: false, configurable: false });
  document.addEventListener("securitypolicyviolation", (e) => {
    seen.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
  }, true);
})();
)JS";
}

}  // namespace yelt
