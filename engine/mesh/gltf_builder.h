// A small glTF 2.0 writer: one binary buffer, accessors with their bounds,
// embedded PNG/JPEG images, written as .glb or as .gltf with data URIs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace yelt::engine::mesh {

// One triangle list with one material, ready to write.
struct Primitive {
  std::vector<float> positions;  // x y z
  std::vector<float> normals;    // unit length, or empty
  std::vector<float> uvs;        // u v, or empty
  std::vector<float> colors;     // r g b a in [0,1], or empty
  std::vector<uint32_t> indices;
  int material = -1;  // glTF material index
};

class GltfBuilder {
 public:
  GltfBuilder();

  nlohmann::json& doc() { return doc_; }
  // Appends an array (item count `count`) to the buffer and answers the index of its accessor.
  int add_float_accessor(const std::vector<float>& values, int components, bool with_bounds, int target);
  int add_index_accessor(const std::vector<uint32_t>& indices, uint32_t vertex_count);
  int add_image(const std::string& bytes, const std::string& mime);
  // A texture of `image` with `sampler` (written once however many textures share it).
  int add_texture(int image, const nlohmann::json& sampler);
  // The primitive object for a mesh's "primitives" list.
  nlohmann::json add_primitive(const Primitive& primitive);
  int add_mesh(nlohmann::json primitives);

  // The .glb container (JSON chunk, then the BIN chunk).
  void write_glb(std::ostream& out) const;
  // The .gltf text with the buffer as a base64 data URI.
  std::string gltf_text() const;
  void write(const std::filesystem::path& path, bool binary) const;

 private:
  int add_view(const void* data, size_t bytes, std::optional<int> target);

  nlohmann::json doc_;
  std::string bin_;
};

}  // namespace yelt::engine::mesh
