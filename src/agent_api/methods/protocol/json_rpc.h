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

struct JsonRpcRequest {
  std::string jsonrpc;
  json id;
  std::string method;
  std::optional<json> params;  // absent; null is kept as a value
  // The id as it was written when re-writing the value would change it
  // (a number with a fraction or exponent, or one too large for 64 bits).
  std::optional<std::string> id_text;
  // The frame held bytes that are not UTF-8; each now reads U+FFFD.
  bool replaced_invalid_utf8 = false;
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
