// The records that carry a caller's wish into the job store and the exporter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/folder_identity.h"
#include "common/json_io.h"
#include "common/result.h"

namespace yelt {

struct ConversionRequest {
  std::string input;
  std::string output;
  std::string to;
  std::optional<std::string> format;
  json params = json::object();
  bool overwrite = false;
  // The input's folder as the agent API checked it: the engine reads only
  // from that very folder. None for the desktop's own requests.
  std::optional<FolderIdentity> input_folder;
};

struct ExportRequest {
  std::string job_id;
  std::string destination;
  bool overwrite = false;
};

struct BatchExportRequest {
  std::vector<std::string> job_ids;
  std::string destination;
  bool overwrite = false;
};

// Readers of a JSON value (an object, or an array of the fields in order).
Result<ConversionRequest> read_conversion_request(const json& value);
Result<ExportRequest> read_export_request(const json& value);
Result<BatchExportRequest> read_batch_export_request(const json& value);

// The stored request text of a job: entries are met in text order and a
// repeated key is an error.
Result<ConversionRequest> read_stored_conversion_request(std::string_view text);

// Compact text with all six keys in declaration order, then "input_folder"
// when there is one; params keys sorted.
std::string write_stored_conversion_request(const ConversionRequest& request);

}  // namespace yelt
