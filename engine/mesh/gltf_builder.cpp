/*
 * Builds a glTF 2.0 document in memory next to one growing binary string. Each add_* call appends
 * its bytes through add_view, records the matching JSON entry, and returns that entry's index so
 * later calls can refer to it (view → accessor → primitive → mesh, image → texture). The buffers
 * entry is only created when writing, using the final byte length. It is written either as the glb
 * binary chunk or as a base64 data URI in .gltf text.
 */
#include "mesh/gltf_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>

#include "engine_error.h"
#include "mesh/data_uri.h"
#include "mesh/glb_container.h"
#include "mesh/gltf_accessors.h"

namespace yelt::engine::mesh {
using nlohmann::json;

namespace {

// These are the bufferView target values glTF uses for vertex attribute data and for index data.
constexpr int kArrayBuffer = 34962;
constexpr int kElementArrayBuffer = 34963;

// Any component count other than 1 to 3 is named VEC4.
const char* type_name(int components) {
  switch (components) {
    case 1: return "SCALAR";
    case 2: return "VEC2";
    case 3: return "VEC3";
    default: return "VEC4";
  }
}

// Produces compact output. Invalid UTF-8 in strings is replaced instead of making dump throw.
std::string dump(const json& doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

GltfBuilder::GltfBuilder() {
  doc_ = {{"asset", {{"version", "2.0"}, {"generator", "yelt-cli"}}}};
}

int GltfBuilder::add_view(const void* data, size_t bytes, std::optional<int> target) {
  // Padding comes first so every view starts on a four-byte boundary: after 6 bytes of 16-bit
  // indices the next view starts at 8. The byteOffset is taken after the padding.
  pad_to_four(bin_, '\0');
  json view = {{"buffer", 0}, {"byteOffset", bin_.size()}, {"byteLength", bytes}};
  if (target) view["target"] = *target;
  bin_.append(static_cast<const char*>(data), bytes);
  json& views = doc_["bufferViews"];
  views.push_back(std::move(view));
  return static_cast<int>(views.size() - 1);
}

int GltfBuilder::add_float_accessor(const std::vector<float>& values, int components, bool with_bounds, int target) {
  // Integer division drops any trailing values that do not make up a whole element.
  const size_t count = values.size() / components;
  const int view = add_view(values.data(), values.size() * sizeof(float), target);
  json accessor = {{"bufferView", view}, {"componentType", kFloat}, {"count", count}, {"type", type_name(components)}};
  if (with_bounds) {
    std::vector<float> lo(components, std::numeric_limits<float>::max());
    std::vector<float> hi(components, std::numeric_limits<float>::lowest());
    for (size_t i = 0; i < count; ++i) {
      for (int c = 0; c < components; ++c) {
        // min and max are tracked per component over all elements; glTF asks for them on POSITION,
        // and only POSITION requests them here.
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
  // Images get no target because they are not vertex or index data.
  const int view = add_view(bytes.data(), bytes.size(), std::nullopt);
  json& images = doc_["images"];
  images.push_back({{"bufferView", view}, {"mimeType", mime}});
  return static_cast<int>(images.size() - 1);
}

int GltfBuilder::add_texture(int image, const json& sampler) {
  json& samplers = doc_["samplers"];
  if (!samplers.is_array()) samplers = json::array();
  // Samplers are compared by JSON equality, so textures with identical settings share one sampler
  // entry.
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
  // The attribute accessors are created before the index accessor, so their accessor and view
  // indices come first.
  json attributes = {{"POSITION", add_float_accessor(p.positions, 3, true, kArrayBuffer)}};
  if (!p.normals.empty()) attributes["NORMAL"] = add_float_accessor(p.normals, 3, false, kArrayBuffer);
  if (!p.uvs.empty()) attributes["TEXCOORD_0"] = add_float_accessor(p.uvs, 2, false, kArrayBuffer);
  if (!p.colors.empty()) attributes["COLOR_0"] = add_float_accessor(p.colors, 4, false, kArrayBuffer);
  json primitive = {{"attributes", std::move(attributes)},
                    {"indices", add_index_accessor(p.indices, vertex_count)},
                    {"mode", 4}};
  // A negative material means the primitive is written without one.
  if (p.material >= 0) primitive["material"] = p.material;
  return primitive;
}

int GltfBuilder::add_mesh(json primitives) {
  json& meshes = doc_["meshes"];
  meshes.push_back({{"primitives", std::move(primitives)}});
  return static_cast<int>(meshes.size() - 1);
}

void GltfBuilder::write_glb(std::ostream& out) const {
  // Works on a copy, so the builder's state stays unchanged and it can be written more than once.
  json doc = doc_;
  doc["buffers"] = json::array({{{"byteLength", bin_.size()}}});
  mesh::write_glb(out, dump(doc), bin_);
}

std::string GltfBuilder::gltf_text() const {
  json doc = doc_;
  doc["buffers"] = json::array(
      {{{"byteLength", bin_.size()}, {"uri", octet_stream_data_uri(bin_)}}});
  return dump(doc);
}

void GltfBuilder::write(const std::filesystem::path& path, bool binary) const {
  // Binary mode keeps the glb bytes and the text free of newline translation.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (binary) {
    write_glb(out);
  } else {
    const std::string text = gltf_text();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // Closing before checking the stream makes a failure while flushing the last bytes show up as an
  // error.
  out.close();
  if (!out) throw EngineError("cannot write " + path.string());
}

}  // namespace yelt::engine::mesh
