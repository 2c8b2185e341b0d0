/*
 * Typed getters over a command's JSON argument object. Each getter looks up its key. A required
 * key that is absent fails with the missing-argument text, and a value of the wrong type fails
 * with an invalid-argument text naming the key and the command. The record getters pass the value
 * to the request readers and wrap their error the same way. Three free functions read the commands
 * that take several arguments, one key at a time, stopping at the first failure.
 */
#include "shell/command_args.h"

#include <limits>

namespace yelt {

std::string missing_argument_error(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

const json* CommandArgs::present(const char* key) const {
  // When the arguments are not an object (an array or null, say), every key reads as absent, so
  // the required getters report a missing key rather than a type error.
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Result<const json*> CommandArgs::required(const char* key) const {
  const json* v = present(key);
  if (!v) return fail(missing_argument_error(command_, key));
  return v;
}

Error CommandArgs::invalid(const char* key, std::string_view reason) const {
  return fail(invalid_argument_error(command_, key, reason));
}

namespace {

// The text names both the type that was found and the type that was wanted.
std::string expected(const json& v, const char* what) { return "invalid type: " + json_type_name(v) + ", expected " + what; }

}  // namespace

Result<std::string> CommandArgs::text(const char* key) const {
  YELT_TRY(const json* v, required(key));
  if (!v->is_string()) return invalid(key, expected(*v, "a string"));
  return v->get<std::string>();
}

Result<bool> CommandArgs::boolean(const char* key) const {
  YELT_TRY(const json* v, required(key));
  if (!v->is_boolean()) return invalid(key, expected(*v, "a boolean"));
  return v->get<bool>();
}

Result<int64_t> CommandArgs::optional_integer(const char* key, int64_t fallback) const {
  const json* v = present(key);
  if (!v || v->is_null()) return fallback;
  // Unsigned values are checked first. One above the int64 maximum, such as 9223372036854775808,
  // cannot fit and is rejected with its dumped text. Smaller ones are cast.
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return invalid(key, "invalid value: integer `" + v->dump() + "`, expected i64");
    }
    return static_cast<int64_t>(n);
  }
  // A float such as 1.0, a string or a boolean fails here.
  if (!v->is_number_integer()) return invalid(key, expected(*v, "i64"));
  return v->get<int64_t>();
}

Result<std::optional<std::string>> CommandArgs::optional_text(const char* key) const {
  const json* v = present(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return invalid(key, expected(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::vector<std::string>> CommandArgs::text_list(const char* key) const {
  YELT_TRY(const json* v, required(key));
  if (!v->is_array()) return invalid(key, expected(*v, "a sequence"));
  std::vector<std::string> out;
  // The first item that is not a string fails the whole list. An empty array gives an empty list.
  for (const json& item : *v) {
    if (!item.is_string()) return invalid(key, expected(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The reader's error is wrapped with the key and the command, so a bad record reports "invalid
// args `request` for command ...".
#define YELT_RECORD_ARG(method, type, reader)               \
  Result<type> CommandArgs::method(const char* key) const { \
    YELT_TRY(const json* v, required(key));                 \
    auto r = reader(*v);                                    \
    if (!r) return invalid(key, r.error());                 \
    return std::move(*r);                                   \
  }

YELT_RECORD_ARG(conversion_request, ConversionRequest, read_conversion_request)
YELT_RECORD_ARG(export_request, ExportRequest, read_export_request)
YELT_RECORD_ARG(batch_export_request, BatchExportRequest, read_batch_export_request)
#undef YELT_RECORD_ARG

// Read in the order of the command table; the first failure ends the reading.

Result<PickInputArgs> read_pick_input_args(const json& args) {
  // The command name is written out here because it appears in these error texts.
  const CommandArgs a(args, "pick_input_path");
  PickInputArgs out;
  YELT_TRY(out.directory, a.boolean("directory"));
  YELT_TRY(out.extensions, a.text_list("extensions"));
  return out;
}

Result<PickOutputArgs> read_pick_output_args(const json& args) {
  const CommandArgs a(args, "pick_output_path");
  PickOutputArgs out;
  YELT_TRY(out.to, a.text("to"));
  YELT_TRY(out.suggested_name, a.text("suggestedName"));
  YELT_TRY(out.batch, a.boolean("batch"));
  // suggestedPath may be absent or null; both give none.
  YELT_TRY(out.suggested_path, a.optional_text("suggestedPath"));
  return out;
}

Result<DecidePlanArgs> read_decide_plan_args(const json& args) {
  const CommandArgs a(args, "agent_decide_plan");
  DecidePlanArgs out;
  YELT_TRY(out.plan_id, a.text("planId"));
  YELT_TRY(out.decision, a.text("decision"));
  return out;
}

}  // namespace yelt
