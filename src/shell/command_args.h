// Reading a command's arguments from its argument object. Top-level keys are
// camel case; the records under "request" follow the request readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_io.h"
#include "common/result.h"
#include "jobs/store/request_records.h"

namespace yelt {

std::string missing_argument_error(std::string_view command, std::string_view key);
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view reason);

// Each getter fails with the error text of the command's first bad argument.
// Keys the command does not ask for are never looked at.
class CommandArgs {
 public:
  CommandArgs(const json& args, std::string_view command) : args_(args), command_(command) {}

  Result<std::string> text(const char* key) const;
  Result<bool> boolean(const char* key) const;
  // Absent and null both give `fallback`.
  Result<int64_t> optional_integer(const char* key, int64_t fallback) const;
  // Absent and null both give none.
  Result<std::optional<std::string>> optional_text(const char* key) const;
  Result<std::vector<std::string>> text_list(const char* key) const;
  Result<ConversionRequest> conversion_request(const char* key) const;
  Result<ExportRequest> export_request(const char* key) const;
  Result<BatchExportRequest> batch_export_request(const char* key) const;

 private:
  // The value under `key`, or the missing-argument error.
  Result<const json*> required(const char* key) const;
  const json* present(const char* key) const;
  Error invalid(const char* key, std::string_view reason) const;

  const json& args_;
  std::string_view command_;
};

// The arguments of the commands that take more than one.
struct PickInputArgs {
  bool directory = false;
  std::vector<std::string> extensions;
};
Result<PickInputArgs> read_pick_input_args(const json& args);

struct PickOutputArgs {
  std::string to;
  std::string suggested_name;
  bool batch = false;
  std::optional<std::string> suggested_path;
};
Result<PickOutputArgs> read_pick_output_args(const json& args);

struct DecidePlanArgs {
  std::string plan_id;
  std::string decision;
};
Result<DecidePlanArgs> read_decide_plan_args(const json& args);

}  // namespace yelt
