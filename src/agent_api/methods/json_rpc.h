// The request envelope and the success record of the agent protocol.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_io.h"

namespace yelt {

inline constexpr const char* kAgentProtocolVersion = "1.0";
inline constexpr const char* kServerProductId = "com.yelt.converter";
inline constexpr size_t kMaxFrameBytes = 1048576;

// The JSON reader skips a leading byte-order mark; the protocol allows only
// space, tab, newline and carriage return around a value.
inline bool starts_with_byte_order_mark(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

struct JsonRpcRequest {
  std::string jsonrpc;
  json id;
  std::string method;
  std::optional<json> params;  // absent; null is kept as a value
  // The id as it was written when re-writing the value would change it
  // (a number with a fraction or exponent, or one too large for 64 bits).
  std::optional<std::string> id_text;
};

struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  json id;
  json result;
};

// The success response to `request`.
inline JsonRpcResponse make_response(const JsonRpcRequest& request, json result) {
  JsonRpcResponse response;
  response.id = request.id;
  response.result = std::move(result);
  return response;
}

}  // namespace yelt
