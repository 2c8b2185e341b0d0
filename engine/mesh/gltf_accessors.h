// The layout of glTF accessor elements and their values read from the one
// buffer a document's buffers were gathered into: components of any type,
// normalized integers as the fractions they stand for, matrix columns that
// start on four-byte boundaries, sparse substitution.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace yelt::engine::mesh {

// glTF's component types.
inline constexpr int kByte = 5120;
inline constexpr int kUnsignedByte = 5121;
inline constexpr int kShort = 5122;
inline constexpr int kUnsignedShort = 5123;
inline constexpr int kUnsignedInt = 5125;
inline constexpr int kFloat = 5126;

// glTF's primitive modes that draw triangles.
inline constexpr uint64_t kTriangles = 4;
inline constexpr uint64_t kTriangleStrip = 5;
inline constexpr uint64_t kTriangleFan = 6;

// An accessor without a view claims elements its file need not hold: reading
// one whole stops at this many numbers (half a gigabyte as doubles).
inline constexpr uint64_t kMaxAccessorNumbers = uint64_t{1} << 26;

// The fraction a normalized integer component stands for; other types as they are.
double normalized_fraction(double value, uint64_t component_type);

// Bytes of one component; 0 for a type glTF does not have.
uint64_t component_size(uint64_t component_type);

// Rows and columns of an accessor type; none for an unknown type.
std::optional<std::pair<uint64_t, uint64_t>> type_shape(const std::string& type);

// Bytes of one element; a matrix column starts on a four-byte boundary.
uint64_t element_size(uint64_t component, std::pair<uint64_t, uint64_t> shape);

// Bytes the last element of a run needs: its last column has no padding after it.
uint64_t last_element_size(uint64_t component, std::pair<uint64_t, uint64_t> shape);

// Bytes a run of `count` elements `stride` apart needs when the last is
// `last` bytes long; none when a file's numbers make that overflow.
std::optional<uint64_t> run_length(uint64_t count, uint64_t stride, uint64_t last);

// a + b, or none when it overflows.
std::optional<uint64_t> checked_sum(uint64_t a, uint64_t b);

// Whether every view accessor `index` reads from lies in buffer 0, the one
// a document's buffers were gathered into (a compression fallback does not).
bool accessor_bytes_gathered(const nlohmann::ordered_json& doc, uint64_t index);

// The document's structure must have been checked and its buffers gathered
// into `bin`; throws EngineError when a part lies outside `bin` all the same.
class AccessorReader {
 public:
  AccessorReader(const nlohmann::ordered_json& doc, const std::string& bin) : doc_(doc), bin_(bin) {}

  // Every component of accessor `index`, element after element; normalized
  // integers as fractions; zeros without a view; sparse values put in place.
  // Throws EngineError for an accessor of more than 2^26 numbers.
  std::vector<double> values(uint64_t index) const;

  // The element indices the accessor's sparse substitution names, as written.
  std::vector<uint64_t> sparse_indices(uint64_t index) const;

  // For reading a long accessor a run at a time: the components of its
  // elements `first` to `first + count` as its view holds them (zeros without
  // one), before any sparse substitution.
  void dense_values(uint64_t index, uint64_t first, uint64_t count, std::vector<double>& out) const;

  // The components of the elements its sparse substitution puts in place, in
  // the order of sparse_indices.
  std::vector<double> sparse_values(uint64_t index) const;

  // `length` bytes from `offset` in view `view`; throws EngineError naming the
  // view when they lie outside the one buffer (`length` none: more bytes than
  // any buffer holds).
  const char* view_bytes(uint64_t view, uint64_t offset, std::optional<uint64_t> length) const;

 private:
  // Components of `count` elements from `offset` in view `view`, `stride` apart.
  void read_elements(uint64_t view, uint64_t offset, uint64_t count, std::optional<uint64_t> stride,
                     const nlohmann::ordered_json& accessor, std::vector<double>& out, uint64_t first) const;

  const nlohmann::ordered_json& doc_;
  const std::string& bin_;
};

}  // namespace yelt::engine::mesh
