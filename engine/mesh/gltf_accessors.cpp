/*
 * Reads glTF accessor data out of the single gathered binary buffer and turns every component into
 * a double. The size helpers (column_stride, element_size, last_element_size, run_length) work out
 * how many bytes a run of elements needs, with matrix columns padded to four bytes. view_bytes
 * checks each such run against the buffer before handing out a pointer, and read_elements then
 * decodes it column by column. values() combines a dense read with sparse substitution, while
 * dense_values and sparse_values expose the two parts separately so long accessors can be read a
 * run at a time.
 */
#include "mesh/gltf_accessors.h"

#include <algorithm>
#include <cstring>

#include "engine_error.h"

namespace yelt::engine::mesh {
using nlohmann::ordered_json;

namespace {

// Copies the bytes rather than casting the pointer, so a component at any offset, aligned or not,
// is read without breaking alignment or aliasing rules.
template <typename T>
T load(const char* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// kFloat has no case of its own; it is handled by the default branch.
double component_value(const char* at, uint64_t type, bool normalized) {
  double v = 0;
  switch (type) {
    case kByte: v = load<int8_t>(at); break;
    case kUnsignedByte: v = load<uint8_t>(at); break;
    case kShort: v = load<int16_t>(at); break;
    case kUnsignedShort: v = load<uint16_t>(at); break;
    case kUnsignedInt: v = load<uint32_t>(at); break;
    default: v = load<float>(at); break;
  }
  return normalized ? normalized_fraction(v, type) : v;
}

// Returns the fallback when the key is absent or its value is not an unsigned integer, so a
// negative, fractional or text value reads as the fallback.
uint64_t whole(const ordered_json& object, const char* key, uint64_t fallback = 0) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : fallback;
}

// Vectors and scalars are packed tightly. Each matrix column is rounded up to four bytes: MAT3 of
// unsigned bytes gives (3+3)/4*4 = 4, and MAT3 of shorts gives 8.
uint64_t column_stride(uint64_t component, std::pair<uint64_t, uint64_t> shape) {
  return shape.second == 1 ? shape.first * component : (shape.first * component + 3) / 4 * 4;
}

}  // namespace

double normalized_fraction(double value, uint64_t component_type) {
  switch (component_type) {
    // The signed minimum is one step beyond the positive range: -128/127 is about -1.008, which is
    // clamped to -1.
    case kByte: return std::max(value / 127.0, -1.0);
    case kUnsignedByte: return value / 255.0;
    case kShort: return std::max(value / 32767.0, -1.0);
    case kUnsignedShort: return value / 65535.0;
    default: return value;
  }
}

uint64_t component_size(uint64_t type) {
  switch (type) {
    case kByte:
    case kUnsignedByte: return 1;
    case kShort:
    case kUnsignedShort: return 2;
    case kUnsignedInt:
    case kFloat: return 4;
    default: return 0;
  }
}

// The pair is (rows, columns); vector types have one column.
std::optional<std::pair<uint64_t, uint64_t>> type_shape(const std::string& type) {
  if (type == "SCALAR") return std::make_pair(1, 1);
  if (type == "VEC2") return std::make_pair(2, 1);
  if (type == "VEC3") return std::make_pair(3, 1);
  if (type == "VEC4") return std::make_pair(4, 1);
  if (type == "MAT2") return std::make_pair(2, 2);
  if (type == "MAT3") return std::make_pair(3, 3);
  if (type == "MAT4") return std::make_pair(4, 4);
  return std::nullopt;
}

// Every element, including the last, is counted with its column padding. MAT3 of bytes takes 3*4 =
// 12 bytes.
uint64_t element_size(uint64_t component, std::pair<uint64_t, uint64_t> shape) {
  return shape.second * column_stride(component, shape);
}

// MAT3 of bytes: 2*4 + 3 = 11 bytes, one fewer than element_size, because padding after the final
// column need not be in the buffer.
uint64_t last_element_size(uint64_t component, std::pair<uint64_t, uint64_t> shape) {
  return (shape.second - 1) * column_stride(component, shape) + shape.first * component;
}

std::optional<uint64_t> run_length(uint64_t count, uint64_t stride, uint64_t last) {
  // Returning early for zero keeps count - 1 from wrapping around.
  if (count == 0) return 0;
  uint64_t before_last = 0;
  uint64_t total = 0;
  // The result is (count-1)*stride + last, checked at each step. Example: 3 elements, 12 apart,
  // last one 11 bytes gives 2*12+11 = 35.
  if (__builtin_mul_overflow(count - 1, stride, &before_last) || __builtin_add_overflow(before_last, last, &total)) {
    return std::nullopt;
  }
  return total;
}

std::optional<uint64_t> checked_sum(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

bool accessor_bytes_gathered(const ordered_json& doc, uint64_t index) {
  const ordered_json& accessor = doc["accessors"][index];
  // A part with no bufferView needs no bytes at all, so it counts as gathered.
  const auto in_buffer_0 = [&](const ordered_json& owner) {
    return !owner.contains("bufferView") || whole(doc["bufferViews"][whole(owner, "bufferView")], "buffer") == 0;
  };
  if (!in_buffer_0(accessor)) return false;
  if (!accessor.contains("sparse")) return true;
  // A sparse accessor is gathered only when its base view, its index view and its value view all
  // lie in buffer 0.
  return in_buffer_0(accessor["sparse"]["indices"]) && in_buffer_0(accessor["sparse"]["values"]);
}

const char* AccessorReader::view_bytes(uint64_t view, uint64_t offset, std::optional<uint64_t> length) const {
  const ordered_json& v = doc_["bufferViews"][view];
  if (whole(v, "buffer") != 0) {
    throw EngineError("bufferView " + std::to_string(view) + " lies in a buffer whose bytes the engine does not have");
  }
  // The start is the view's own byteOffset plus the offset within the view, checked for overflow.
  // The range is checked against the whole gathered buffer, not against the view's byteLength.
  const auto start = checked_sum(whole(v, "byteOffset"), offset);
  // Comparing length with size - start only after start <= size is established keeps the
  // subtraction from underflowing. A missing length, meaning run_length overflowed, is rejected
  // the same way.
  if (!start || !length || *start > bin_.size() || *length > bin_.size() - *start) {
    throw EngineError("the glTF document is not valid: bufferView " + std::to_string(view) + " reaches past its buffer");
  }
  return bin_.data() + *start;
}

void AccessorReader::read_elements(uint64_t view, uint64_t offset, uint64_t count, std::optional<uint64_t> stride,
                                   const ordered_json& accessor, std::vector<double>& out, uint64_t first) const {
  const uint64_t type = whole(accessor, "componentType");
  const uint64_t component = component_size(type);
  const auto shape = *type_shape(accessor["type"].get<std::string>());
  const bool normalized = accessor.value("normalized", false);
  const uint64_t element = element_size(component, shape);
  const uint64_t step = stride.value_or(element);
  // Returning here means an empty run never touches view_bytes, so an accessor with count 0 is not
  // rejected for its view.
  if (count == 0) return;
  // Sizing the run with last_element_size accepts data whose final element's column padding is cut
  // off.
  const char* base = view_bytes(view, offset, run_length(count, step, last_element_size(component, shape)));
  const uint64_t columns_apart = column_stride(component, shape);
  const uint64_t per_element = shape.first * shape.second;
  for (uint64_t e = 0; e < count; ++e) {
    for (uint64_t c = 0; c < shape.second; ++c) {
      for (uint64_t r = 0; r < shape.first; ++r) {
        // The output is column-major, element after element: MAT2 element 1, column 1, row 0 lands
        // at 1*4 + 1*2 + 0 = 6. `out` must already hold enough entries.
        out[(first + e) * per_element + c * shape.first + r] =
            component_value(base + e * step + c * columns_apart + r * component, type, normalized);
      }
    }
  }
}

std::vector<double> AccessorReader::values(uint64_t index) const {
  const ordered_json& accessor = doc_["accessors"][index];
  const auto shape = *type_shape(accessor["type"].get<std::string>());
  const uint64_t count = whole(accessor, "count");
  // Dividing the limit instead of multiplying the count avoids overflow. For VEC3 the limit is
  // 2^26/3 = 22369621 elements.
  if (count > kMaxAccessorNumbers / (shape.first * shape.second)) {
    throw EngineError("accessor " + std::to_string(index) + " has " + std::to_string(count) +
                      " elements, more than the engine reads whole (" + std::to_string(kMaxAccessorNumbers) + " numbers)");
  }
  // Elements stay zero when the accessor has no bufferView, which is what sparse-only accessors
  // start from.
  std::vector<double> out(count * shape.first * shape.second, 0.0);
  if (accessor.contains("bufferView")) {
    const uint64_t view = whole(accessor, "bufferView");
    const auto stride = doc_["bufferViews"][view].contains("byteStride")
                            ? std::optional<uint64_t>(whole(doc_["bufferViews"][view], "byteStride"))
                            : std::nullopt;
    read_elements(view, whole(accessor, "byteOffset"), count, stride, accessor, out, 0);
  }
  if (!accessor.contains("sparse")) return out;
  const std::vector<uint64_t> at = sparse_indices(index);
  const std::vector<double> substituted = sparse_values(index);
  const uint64_t per_element = shape.first * shape.second;
  for (size_t i = 0; i < at.size(); ++i) {
    // Indices outside the accessor are skipped instead of written. Both vectors come from the same
    // sparse count, so substituted holds per_element numbers for each index.
    if (at[i] >= count) continue;
    std::copy_n(substituted.begin() + static_cast<std::ptrdiff_t>(i * per_element), per_element,
                out.begin() + static_cast<std::ptrdiff_t>(at[i] * per_element));
  }
  return out;
}

void AccessorReader::dense_values(uint64_t index, uint64_t first, uint64_t count, std::vector<double>& out) const {
  const ordered_json& accessor = doc_["accessors"][index];
  const auto shape = *type_shape(accessor["type"].get<std::string>());
  out.assign(count * shape.first * shape.second, 0.0);
  if (!accessor.contains("bufferView") || count == 0) return;
  const uint64_t view = whole(accessor, "bufferView");
  const ordered_json& v = doc_["bufferViews"][view];
  const uint64_t element = element_size(component_size(whole(accessor, "componentType")), shape);
  const uint64_t stride = v.contains("byteStride") ? whole(v, "byteStride") : element;
  // With last = 0 this is (first+1-1)*stride, the bytes before element `first`: first 10 and
  // stride 12 give 120. The overflow check comes with it.
  const auto skipped = run_length(first + 1, stride, 0);  // bytes before element `first`
  const auto offset = skipped ? checked_sum(whole(accessor, "byteOffset"), *skipped) : std::nullopt;
  if (!offset) throw EngineError("accessor " + std::to_string(index) + " reaches past its buffer");
  read_elements(view, *offset, count, stride, accessor, out, 0);
}

std::vector<double> AccessorReader::sparse_values(uint64_t index) const {
  const ordered_json& accessor = doc_["accessors"][index];
  if (!accessor.contains("sparse")) return {};
  const auto shape = *type_shape(accessor["type"].get<std::string>());
  const ordered_json& values = accessor["sparse"]["values"];
  const uint64_t count = whole(accessor["sparse"], "count");
  std::vector<double> out(count * shape.first * shape.second);
  // Sparse values are tightly packed: no stride is passed, so the element size is used. They are
  // decoded with the accessor's own componentType, type and normalized flag.
  read_elements(whole(values, "bufferView"), whole(values, "byteOffset"), count, std::nullopt, accessor, out, 0);
  return out;
}

std::vector<uint64_t> AccessorReader::sparse_indices(uint64_t index) const {
  const ordered_json& sparse = doc_["accessors"][index]["sparse"];
  const ordered_json& indices = sparse["indices"];
  const uint64_t count = whole(sparse, "count");
  const uint64_t type = whole(indices, "componentType");
  const uint64_t size = component_size(type);
  // Indices are scalars laid end to end, so both the stride and the size of the last one equal the
  // component size.
  const char* base = view_bytes(whole(indices, "bufferView"), whole(indices, "byteOffset"), run_length(count, size, size));
  std::vector<uint64_t> out(count);
  // Indices are read unnormalized and pass through double, which represents every 32-bit unsigned
  // value exactly.
  for (uint64_t i = 0; i < count; ++i) out[i] = static_cast<uint64_t>(component_value(base + i * size, type, false));
  return out;
}

}  // namespace yelt::engine::mesh
