#include "mesh/gltf_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>

#include "engine_error.h"

namespace yelt::engine::mesh {
using nlohmann::json;

namespace {

constexpr int kFloat = 5126;
constexpr int kUnsignedShort = 5123;
constexpr int kUnsignedInt = 5125;
constexpr int kArrayBuffer = 34962;
constexpr int kElementArrayBuffer = 34963;

const char* type_name(int components) {
  switch (components) {
    case 1: return "SCALAR";
    case 2: return "VEC2";
    case 3: return "VEC3";
    default: return "VEC4";
  }
}

void pad_to_four(std::string& bytes, char fill) {
  while (bytes.size() % 4 != 0) bytes.push_back(fill);
}

void append_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string dump(const json& doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string base64_encode(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  if (i < bytes.size()) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

GltfBuilder::GltfBuilder() {
  doc_ = {{"asset", {{"version", "2.0"}, {"generator", "yelt-cli"}}}};
}

int GltfBuilder::add_view(const void* data, size_t bytes, std::optional<int> target) {
  pad_to_four(bin_, '\0');
  json view = {{"buffer", 0}, {"byteOffset", bin_.size()}, {"byteLength", bytes}};
  if (target) view["target"] = *target;
  bin_.append(static_cast<const char*>(data), bytes);
  json& views = doc_["bufferViews"];
  views.push_back(std::move(view));
  return static_cast<int>(views.size() - 1);
}

int GltfBuilder::add_float_accessor(const std::vector<float>& values, int components, bool with_bounds, int target) {
  const size_t count = values.size() / components;
  const int view = add_view(values.data(), values.size() * sizeof(float), target);
  json accessor = {{"bufferView", view}, {"componentType", kFloat}, {"count", count}, {"type", type_name(components)}};
  if (with_bounds) {
    std::vector<float> lo(components, std::numeric_limits<float>::max());
    std::vector<float> hi(components, std::numeric_limits<float>::lowest());
    for (size_t i = 0; i < count; ++i) {
      for (int c = 0; c < components; ++c) {
        lo[c] = std::min(lo[c], values[i * components + c]);
        hi[c] = std::max(hi[c], values[i * components + c]);
      }
    }
    accessor["min"] = lo;
    accessor["max"] = hi;
  }
  json& accessors = doc_["accessors"];
  accessors.push_back(std::move(accessor));
  return static_cast<int>(accessors.size() - 1);
}

int GltfBuilder::add_index_accessor(const std::vector<uint32_t>& indices, uint32_t vertex_count) {
  int view;
  int component;
  // 65535 is the primitive-restart value of 16-bit indices.
  if (vertex_count <= std::numeric_limits<uint16_t>::max()) {
    std::vector<uint16_t> small(indices.begin(), indices.end());
    view = add_view(small.data(), small.size() * sizeof(uint16_t), kElementArrayBuffer);
    component = kUnsignedShort;
  } else {
    view = add_view(indices.data(), indices.size() * sizeof(uint32_t), kElementArrayBuffer);
    component = kUnsignedInt;
  }
  json& accessors = doc_["accessors"];
  accessors.push_back({{"bufferView", view}, {"componentType", component}, {"count", indices.size()}, {"type", "SCALAR"}});
  return static_cast<int>(accessors.size() - 1);
}

int GltfBuilder::add_image(const std::string& bytes, const std::string& mime) {
  const int view = add_view(bytes.data(), bytes.size(), std::nullopt);
  json& images = doc_["images"];
  images.push_back({{"bufferView", view}, {"mimeType", mime}});
  return static_cast<int>(images.size() - 1);
}

int GltfBuilder::add_texture(int image, const json& sampler) {
  json& samplers = doc_["samplers"];
  if (!samplers.is_array()) samplers = json::array();
  auto found = std::find(samplers.begin(), samplers.end(), sampler);
  if (found == samplers.end()) {
    samplers.push_back(sampler);
    found = samplers.end() - 1;
  }
  json& textures = doc_["textures"];
  textures.push_back({{"sampler", found - samplers.begin()}, {"source", image}});
  return static_cast<int>(textures.size() - 1);
}

json GltfBuilder::add_primitive(const Primitive& p) {
  const uint32_t vertex_count = static_cast<uint32_t>(p.positions.size() / 3);
  json attributes = {{"POSITION", add_float_accessor(p.positions, 3, true, kArrayBuffer)}};
  if (!p.normals.empty()) attributes["NORMAL"] = add_float_accessor(p.normals, 3, false, kArrayBuffer);
  if (!p.uvs.empty()) attributes["TEXCOORD_0"] = add_float_accessor(p.uvs, 2, false, kArrayBuffer);
  if (!p.colors.empty()) attributes["COLOR_0"] = add_float_accessor(p.colors, 4, false, kArrayBuffer);
  json primitive = {{"attributes", std::move(attributes)},
                    {"indices", add_index_accessor(p.indices, vertex_count)},
                    {"mode", 4}};
  if (p.material >= 0) primitive["material"] = p.material;
  return primitive;
}

int GltfBuilder::add_mesh(json primitives) {
  json& meshes = doc_["meshes"];
  meshes.push_back({{"primitives", std::move(primitives)}});
  return static_cast<int>(meshes.size() - 1);
}

void GltfBuilder::write_glb(std::ostream& out) const {
  json doc = doc_;
  doc["buffers"] = json::array({{{"byteLength", bin_.size()}}});
  std::string text = dump(doc);
  pad_to_four(text, ' ');
  const size_t bin_padding = (4 - bin_.size() % 4) % 4;
  const size_t bin_chunk = bin_.size() + bin_padding;
  std::string head = "glTF";
  append_u32(head, 2);
  append_u32(head, static_cast<uint32_t>(12 + 8 + text.size() + 8 + bin_chunk));
  append_u32(head, static_cast<uint32_t>(text.size()));
  head += "JSON";
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::string bin_head;
  append_u32(bin_head, static_cast<uint32_t>(bin_chunk));
  bin_head += "BIN";
  bin_head.push_back('\0');
  out.write(bin_head.data(), static_cast<std::streamsize>(bin_head.size()));
  out.write(bin_.data(), static_cast<std::streamsize>(bin_.size()));
  out.write("\0\0\0", static_cast<std::streamsize>(bin_padding));
}

std::string GltfBuilder::gltf_text() const {
  json doc = doc_;
  doc["buffers"] = json::array(
      {{{"byteLength", bin_.size()}, {"uri", "data:application/octet-stream;base64," + base64_encode(bin_)}}});
  return dump(doc);
}

void GltfBuilder::write(const std::filesystem::path& path, bool binary) const {
  if (binary && 12 + 8 + doc_.size() + 8 + bin_.size() + 3 > std::numeric_limits<uint32_t>::max()) {
    throw EngineError("the mesh is too large for one glb file (4 GiB)");
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (binary) {
    write_glb(out);
  } else {
    const std::string text = gltf_text();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  out.close();
  if (!out) throw EngineError("cannot write " + path.string());
}

}  // namespace yelt::engine::mesh
