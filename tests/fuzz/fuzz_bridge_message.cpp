// The window's command messages: any text the page (or a frame in it) posts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/window/bridge_message.h"

namespace {
const std::string kToken(64, 'a');
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto call = yelt::read_bridge_message(text, kToken);
  if (call) {
    // What reaches the commands is always an object that writes back as JSON.
    if (!call->args.is_object()) std::abort();
    if (!yelt::parse_json(yelt::to_json_text(call->args))) std::abort();
  }
  (void)yelt::read_bridge_message(text, "");
  return 0;
}
