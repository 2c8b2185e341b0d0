/*
 * Turns JSON sent by a caller, or stored with a job, into request records, and writes a conversion
 * request back as stored text. Each reader takes either an object, whose keys may come in any
 * order and whose unknown keys are skipped, or an array of the fields in declaration order, with
 * trailing ones optional. A key met twice, a missing required field or a wrong type ends the read
 * with an error naming it. Stored text is read through the same conversion reader, its object
 * branch taking the keys the writer puts out.
 */
#include "jobs/store/request_records.h"

#include <array>

namespace yelt {
namespace {

Error missing(const char* field) { return fail(std::string("missing field `") + field + "`"); }
Error duplicate(const char* field) { return fail(std::string("duplicate field `") + field + "`"); }

template <class J>
Error type_error(const J& v, const std::string& expected) {
  return fail("invalid type: " + json_type_name(v) + ", expected " + expected);
}

Error length_error(size_t got, const char* shape) {
  return fail("invalid length " + std::to_string(got) + ", expected " + shape);
}

template <class J>
Result<std::string> read_text(const J& v) {
  if (!v.is_string()) return type_error(v, "a string");
  return v.template get<std::string>();
}

template <class J>
Result<std::optional<std::string>> read_optional_text(const J& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return type_error(v, "a string");
  return std::optional<std::string>(v.template get<std::string>());
}

template <class J>
Result<bool> read_bool(const J& v) {
  if (!v.is_boolean()) return type_error(v, "a boolean");
  return v.template get<bool>();
}

// Null gives no identity. An object needs both "device" and "inode" as unsigned integers, so a
// negative or fractional number is a type error, and any other key is ignored.
template <class J>
Result<std::optional<FolderIdentity>> read_folder_identity(const J& v) {
  if (v.is_null()) return std::optional<FolderIdentity>();
  if (!v.is_object()) return type_error(v, "struct FolderIdentity");
  FolderIdentity out;
  for (const auto& [key, target] : {std::pair<const char*, uint64_t*>{"device", &out.device}, {"inode", &out.inode}}) {
    const auto it = v.find(key);
    if (it == v.end()) return missing(key);
    if (!it->is_number_unsigned()) return type_error(*it, "u64");
    *target = it->template get<uint64_t>();
  }
  return std::optional<FolderIdentity>(out);
}

// An empty array gives an empty list; the first item that is not a string ends the read with that
// item's type error.
template <class J>
Result<std::vector<std::string>> read_text_list(const J& v) {
  if (!v.is_array()) return type_error(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : v) {
    auto s = read_text(item);
    if (!s) return std::move(s).take_error();
    out.push_back(std::move(*s));
  }
  return out;
}

// Params keep their value; objects inside are held with sorted keys.
template <class J>
json to_value(const J& v) {
  return json(v);
}

// One field read into a record slot: `seen` catches a field met twice.
#define YELT_FIELD(seen, expr, target)   \
  {                                      \
    if (seen) return duplicate(#target); \
    seen = true;                         \
    YELT_TRY(out.target, expr);          \
  }

// Templated on the JSON type, so one reader serves both plain values from callers and the ordered
// values parsed from stored text.
template <class J>
Result<ConversionRequest> conversion_from(const J& value) {
  ConversionRequest out;
  if (value.is_object()) {
    // One seen flag per field. Only input and to are required, so an object without output leaves
    // it empty, and one without format, params or overwrite keeps the record's defaults.
    bool input = false, output = false, to = false, format = false, params = false, overwrite = false,
         input_folder = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      if (key == "input") YELT_FIELD(input, read_text(*it), input)
      else if (key == "output") YELT_FIELD(output, read_text(*it), output)
      else if (key == "to") YELT_FIELD(to, read_text(*it), to)
      else if (key == "format") YELT_FIELD(format, read_optional_text(*it), format)
      else if (key == "params") YELT_FIELD(params, Result<json>(to_value(*it)), params)
      else if (key == "overwrite") YELT_FIELD(overwrite, read_bool(*it), overwrite)
      else if (key == "input_folder") YELT_FIELD(input_folder, read_folder_identity(*it), input_folder)
    }
    if (!input) return missing("input");
    if (!to) return missing("to");
    return out;
  }
  if (value.is_array()) {
    constexpr const char* kShape = "struct ConversionRequest with 6 elements";
    // Four to six elements. With four, params stays an empty object and overwrite stays false;
    // input_folder has no position and can only come from the object form.
    if (value.size() < 4 || value.size() > 6) return length_error(value.size(), kShape);
    // The flags are fresh and each position is read once, so the array form never reports a
    // duplicate.
    bool a = false, b = false, c = false, d = false, e = false, f = false;
    YELT_FIELD(a, read_text(value[0]), input)
    YELT_FIELD(b, read_text(value[1]), output)
    YELT_FIELD(c, read_text(value[2]), to)
    YELT_FIELD(d, read_optional_text(value[3]), format)
    if (value.size() > 4) YELT_FIELD(e, Result<json>(to_value(value[4])), params)
    if (value.size() > 5) YELT_FIELD(f, read_bool(value[5]), overwrite)
    return out;
  }
  return type_error(value, "struct ConversionRequest");
}

Result<ExportRequest> export_from(const json& value) {
  ExportRequest out;
  if (value.is_object()) {
    bool job_id = false, destination = false, overwrite = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      // Both spellings share one flag, so an object carrying both "jobId" and "job_id" fails as a
      // duplicate of job_id.
      if (key == "job_id" || key == "jobId") YELT_FIELD(job_id, read_text(*it), job_id)
      else if (key == "destination") YELT_FIELD(destination, read_text(*it), destination)
      else if (key == "overwrite") YELT_FIELD(overwrite, read_bool(*it), overwrite)
    }
    if (!job_id) return missing("job_id");
    if (!destination) return missing("destination");
    return out;
  }
  if (value.is_array()) {
    constexpr const char* kShape = "struct ExportRequest with 3 elements";
    // Two or three elements; with two, overwrite stays false.
    if (value.size() < 2 || value.size() > 3) return length_error(value.size(), kShape);
    bool a = false, b = false, c = false;
    YELT_FIELD(a, read_text(value[0]), job_id)
    YELT_FIELD(b, read_text(value[1]), destination)
    if (value.size() > 2) YELT_FIELD(c, read_bool(value[2]), overwrite)
    return out;
  }
  return type_error(value, "struct ExportRequest");
}

Result<BatchExportRequest> batch_from(const json& value) {
  BatchExportRequest out;
  if (value.is_object()) {
    bool job_ids = false, destination = false, overwrite = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      // As for job_id above: both spellings share one flag, so giving both is a duplicate.
      if (key == "job_ids" || key == "jobIds") YELT_FIELD(job_ids, read_text_list(*it), job_ids)
      else if (key == "destination") YELT_FIELD(destination, read_text(*it), destination)
      else if (key == "overwrite") YELT_FIELD(overwrite, read_bool(*it), overwrite)
    }
    if (!job_ids) return missing("job_ids");
    if (!destination) return missing("destination");
    return out;
  }
  if (value.is_array()) {
    constexpr const char* kShape = "struct BatchExportRequest with 3 elements";
    if (value.size() < 2 || value.size() > 3) return length_error(value.size(), kShape);
    bool a = false, b = false, c = false;
    YELT_FIELD(a, read_text_list(value[0]), job_ids)
    YELT_FIELD(b, read_text(value[1]), destination)
    if (value.size() > 2) YELT_FIELD(c, read_bool(value[2]), overwrite)
    return out;
  }
  return type_error(value, "struct BatchExportRequest");
}

#undef YELT_FIELD

}  // namespace

Result<ConversionRequest> read_conversion_request(const json& value) { return conversion_from(value); }
Result<ExportRequest> read_export_request(const json& value) { return export_from(value); }
Result<BatchExportRequest> read_batch_export_request(const json& value) { return batch_from(value); }

Result<ConversionRequest> read_stored_conversion_request(std::string_view text) {
  // A key written twice in the stored text fails here, at parse time, before conversion_from sees
  // the value.
  auto parsed = parse_ordered_json(text, RepeatedKeys::kRefuse);
  if (!parsed) return std::move(parsed).take_error();
  return conversion_from(*parsed);
}

std::string write_stored_conversion_request(const ConversionRequest& request) {
  // An ordered object keeps insertion order, so the keys come out in the order set below.
  ordered_json out = ordered_json::object();
  out["input"] = request.input;
  out["output"] = request.output;
  out["to"] = request.to;
  // Format is written as null when absent, so the key is always present; the object reader maps
  // null back to no format.
  out["format"] = request.format ? ordered_json(*request.format) : ordered_json(nullptr);
  out["params"] = ordered_json(request.params);
  out["overwrite"] = request.overwrite;
  // Written only when present, so the desktop's own requests store just the six keys.
  if (request.input_folder) {
    out["input_folder"] = ordered_json{{"device", request.input_folder->device}, {"inode", request.input_folder->inode}};
  }
  return to_json_text(out);
}

}  // namespace yelt
