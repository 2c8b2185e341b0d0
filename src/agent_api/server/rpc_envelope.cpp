/*
 * Turns one frame into a JsonRpcRequest and writes the answer lines. read_rpc_request replaces
 * invalid UTF-8 and trims trailing white space. It then drives the shared JSON reader with
 * EnvelopeSax, which builds the value but refuses a non-object top level and any top-level key
 * other than the four envelope members. EnvelopeSax also records the id's spelling where writing
 * the value back would change it. The writers assemble each line by hand with keys in byte order
 * and place the id as it was spelt.
 */
#include "agent_api/server/rpc_envelope.h"

#include <cstdint>

#include "common/utf8.h"

namespace yelt {
namespace {

// The set of code points trim_trailing_white_space removes. Any other decoded value stops the
// trim.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The shared reader's builder with what an envelope may not hold besides:
// a scalar or an array at the top, an unknown or repeated top-level member.
// Keeps the id's spelling when the value would not write back the same way.
class EnvelopeSax {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit EnvelopeSax(json& root) : builder(root, RepeatedKeys::kRefuseAtRoot) {}

  bool null() { return value() && builder.null(); }
  bool boolean(bool v) { return value() && builder.boolean(v); }
  bool number_integer(number_integer_t v) {
    // Non-negative numbers arrive as unsigned, so a signed zero was written "-0".
    if (at_id() && v == 0) id_text = "-0";
    return value() && builder.number_integer(v);
  }
  bool number_unsigned(number_unsigned_t v) { return value() && builder.number_unsigned(v); }
  // A float may not write back as it was sent, so an id sent as 1e2 keeps the text "1e2" and is
  // echoed that way.
  bool number_float(number_float_t v, const string_t& s) {
    if (at_id()) id_text = s;
    return value() && builder.number_float(v, s);
  }
  bool string(string_t& v) { return value() && builder.string(v); }
  bool binary(binary_t& v) { return value() && builder.binary(v); }
  bool start_object(std::size_t n) { return builder.start_object(n); }
  // At depth one the key names a top-level member, and any other name fails the parse. The key is
  // remembered so that at_id can tell whether the next scalar is the id.
  bool key(string_t& k) {
    if (builder.depth() == 1) {
      if (k != "jsonrpc" && k != "id" && k != "method" && k != "params") return false;
      last_key_ = k;
    }
    return builder.key(k);
  }
  bool end_object() { return builder.end_object(); }
  bool start_array(std::size_t n) {
    if (builder.depth() == 0) return false;  // the envelope is an object
    return builder.start_array(n);
  }
  bool end_array() { return builder.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return builder.parse_error(position, token, ex);
  }

  JsonValueBuilder<json> builder;
  std::optional<std::string> id_text;

 private:
  // A scalar at the top is not an envelope.
  bool value() const { return builder.depth() > 0; }
  // Only a scalar directly under the id key counts. A number nested inside an array or object id
  // sits deeper and is not recorded.
  bool at_id() const { return builder.depth() == 1 && last_key_ == "id"; }

  std::string last_key_;
};

// The error's kind goes to data.error_code, and its code goes to both message and
// data.message_key. Details are attached only when they parse as JSON; otherwise they are left
// out.
json error_object(const AgentError& error) {
  json data = {{"error_code", error.kind}, {"message_key", error.code}, {"retryable", error.retryable}};
  if (error.details) {
    if (auto details = parse_json(*error.details)) data["details"] = std::move(*details);
  }
  return json{{"code", -32000}, {"data", std::move(data)}, {"message", error.code}};
}

// A recorded spelling wins. Otherwise the id is written from its value, which for a string or
// plain integer matches what was sent.
std::string id_text(const JsonRpcRequest& request) {
  return request.id_text ? *request.id_text : to_json_text(request.id);
}

}  // namespace

std::string_view trim_trailing_white_space(std::string_view text) {
  while (!text.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character,
    // stopping at the first byte of the text.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const auto lead = static_cast<uint8_t>(text[start]);
    uint32_t cp;
    if (lead < 0x80) {
      cp = lead;
    } else {
      // The lead byte keeps 5 bits for a two-byte sequence, 4 for three and 3 for longer. For
      // example, E3 80 80 gives 3, then 0xC0, then 0x3000, which is white space and is removed.
      const size_t n = text.size() - start;
      cp = lead & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
      for (size_t i = start + 1; i < text.size(); ++i) cp = (cp << 6) | (static_cast<uint8_t>(text[i]) & 0x3F);
    }
    if (!is_white_space(cp)) break;
    // Drops the whole character. The loop then looks at the new last character, until it meets one
    // that is not white space or the text is empty.
    text.remove_suffix(text.size() - start);
  }
  return text;
}

Result<JsonRpcRequest> read_rpc_request(std::string_view frame) {
  // Trimming lets the frame's newline and any trailing spaces follow the object without counting
  // as extra content.
  const std::string decoded = to_valid_utf8(frame);
  const std::string_view text = trim_trailing_white_space(decoded);
  json root;
  EnvelopeSax sax(root);
  if (!read_json_events<json>(text, sax, sax.builder.refusal)) return fail("not a request envelope");
  if (!root.is_object()) return fail("not an object");
  const auto jsonrpc = root.find("jsonrpc");
  const auto method = root.find("method");
  if (jsonrpc == root.end() || !jsonrpc->is_string()) return fail("jsonrpc missing");
  if (method == root.end() || !method->is_string()) return fail("method missing");
  // The id must be present but may hold any JSON value, null included.
  if (!root.contains("id")) return fail("id missing");
  JsonRpcRequest request;
  request.jsonrpc = jsonrpc->get<std::string>();
  request.method = method->get<std::string>();
  request.id = std::move(root["id"]);
  if (const auto params = root.find("params"); params != root.end()) request.params = std::move(*params);
  request.id_text = std::move(sax.id_text);
  // Set when the decoder changed any byte, found by comparing the replaced text with the raw
  // frame.
  request.replaced_invalid_utf8 = decoded != frame;
  return request;
}

std::string success_line(const JsonRpcRequest& request, const json& result) {
  // Keys in byte order: "id", "jsonrpc", "result".
  return "{\"id\":" + id_text(request) + ",\"jsonrpc\":\"2.0\",\"result\":" + to_json_text(result) + "}\n";
}

std::string error_line(const std::optional<JsonRpcRequest>& request, const AgentError& error) {
  // Keys in byte order: "error", "id", "jsonrpc".
  return "{\"error\":" + to_json_text(error_object(error)) + ",\"id\":" + (request ? id_text(*request) : "null") +
         ",\"jsonrpc\":\"2.0\"}\n";
}

// For frames that never became a request, so the id is null and the error is marked not retryable.
std::string protocol_error_line(std::string_view code) {
  return error_line(std::nullopt, make_agent_error("protocol_incompatible", code, false));
}

}  // namespace yelt
