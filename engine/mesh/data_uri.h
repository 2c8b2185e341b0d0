// "data:" URIs, the way glTF embeds buffers and images in its JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yelt::engine::mesh {

std::string base64_encode(const std::string& bytes);

// "data:application/octet-stream;base64,..." holding `bytes`.
std::string octet_stream_data_uri(const std::string& bytes);

bool is_data_uri(std::string_view uri);

struct DataUri {
  std::string media_type;  // as written, may be empty
  std::string bytes;
};

// The bytes of a base64 or percent-encoded data URI; none when it is malformed.
std::optional<DataUri> decode_data_uri(std::string_view uri);

}  // namespace yelt::engine::mesh
