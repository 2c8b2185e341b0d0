// One agent frame read as a request envelope, validated, and answered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent_api/methods/protocol/request_validation.h"
#include "agent_api/server/rpc_envelope.h"

namespace {

// Every line the server writes is one JSON object and a newline.
void check_line(const std::string& line) {
  if (line.empty() || line.back() != '\n') std::abort();
  auto parsed = yelt::parse_json(std::string_view(line).substr(0, line.size() - 1));
  if (!parsed || !parsed->is_object() || (*parsed)["jsonrpc"] != "2.0") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto request = yelt::read_rpc_request(frame);
  if (!request) {
    check_line(yelt::protocol_error_line("agent.protocol.invalid_json"));
    return 0;
  }
  if (auto invalid = yelt::validate_rpc_request(*request)) {
    check_line(yelt::error_line(*request, yelt::make_agent_error("protocol_incompatible", *invalid, false)));
  }
  // The request's own params echoed back as a result, and as error details.
  const yelt::json result = request->params ? *request->params : yelt::json();
  check_line(yelt::success_line(*request, result));
  auto error = yelt::make_agent_error("validation_failed", "agent.test", false);
  error.details = yelt::to_json_text(result);
  check_line(yelt::error_line(*request, error));
  return 0;
}
