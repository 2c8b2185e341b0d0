/*
 * Replaces each KHR_draco_mesh_compression primitive's accessors with the values from its decoded
 * stream. draco_of finds the extension, filled_by pairs the primitive's accessors with stream
 * attribute ids, and needs_stream decides whether decoding is needed at all.
 * draco_filled_accessors gives that set ahead of time without decoding. decode_draco_streams walks
 * every primitive, runs a StreamDecoder where needed and removes the extension. The decoder hands
 * values to the caller's fill callback one accessor at a time, indices before attributes, and may
 * append an indices accessor to the document.
 */
#include "mesh/gltf_draco.h"

#include <draco/compression/decode.h>
#include <draco/mesh/mesh.h>

#include <memory>

#include "engine_error.h"
#include "mesh/gltf_accessors.h"
#include "mesh/gltf_container.h"
#include "mesh/gltf_tiles_extensions.h"

namespace yelt::engine::mesh {
using nlohmann::ordered_json;

namespace {

// Null for a primitive without an extensions object or without the Draco member; the member itself
// may be any JSON value, which callers check.
const ordered_json* draco_of(const ordered_json& primitive) {
  const auto extensions = primitive.find("extensions");
  if (extensions == primitive.end() || !extensions->is_object()) return nullptr;
  const auto draco = extensions->find(kDracoCompression);
  return draco != extensions->end() ? &*draco : nullptr;
}

// A compressed primitive's accessors: its indices first (when it has them),
// then each attribute its stream holds, with the stream's id for it.
struct Filled {
  std::string semantic;  // empty for the indices
  uint64_t accessor = 0;
  uint64_t stream_id = 0;
};

// A non-numeric indices value is skipped. So is any compressed semantic that the primitive's own
// attributes lack, or whose accessor or id is not an unsigned number. Only pairs that both sides
// agree on are decoded.
std::vector<Filled> filled_by(const ordered_json& primitive, const ordered_json& draco) {
  std::vector<Filled> out;
  const auto indices = primitive.find("indices");
  if (indices != primitive.end() && indices->is_number_unsigned()) out.push_back({"", indices->get<uint64_t>(), 0});
  const auto compressed = draco.is_object() ? draco.find("attributes") : draco.end();
  if (compressed == draco.end() || !compressed->is_object()) return out;
  const ordered_json& attributes = primitive["attributes"];
  for (const auto& [semantic, id] : compressed->items()) {
    const auto accessor = attributes.find(semantic);
    if (accessor == attributes.end() || !accessor->is_number_unsigned() || !id.is_number_unsigned()) continue;
    out.push_back({semantic, accessor->get<uint64_t>(), id.get<uint64_t>()});
  }
  return out;
}

// Whether the primitive's values must come from its stream: one of its
// accessors has no view (all with views hold the same values uncompressed).
bool needs_stream(const ordered_json& doc, const std::vector<Filled>& filled) {
  // One accessor without a bufferView is enough: the whole primitive, indices included, is then
  // filled from the stream.
  for (const Filled& f : filled) {
    if (!doc["accessors"][f.accessor].contains("bufferView")) return true;
  }
  return false;
}

class StreamDecoder {
 public:
  // Holds references to the document, buffer and format name, which must outlive the decoder; the
  // primitive is named by its mesh and primitive index.
  StreamDecoder(ordered_json& doc, const std::string& bin, const std::string& format, size_t mesh, size_t primitive)
      : doc_(doc), bin_(bin), format_(format), mesh_(mesh), primitive_(primitive) {}

  void run(const std::function<void(uint64_t, const std::vector<double>&)>& fill) {
    ordered_json& primitive = doc_["meshes"][mesh_]["primitives"][primitive_];
    // The extension is copied, not referenced: adding an indices member to the primitive below may
    // move the primitive's members.
    const ordered_json draco = *draco_of(primitive);
    if (!draco.is_object()) refuse("is not an object");
    if (!draco.contains("attributes") || !draco["attributes"].is_object()) refuse("has no attributes object");
    const auto view = draco.find("bufferView");
    if (view == draco.end() || !view->is_number_unsigned() ||
        view->get<uint64_t>() >= doc_.value("bufferViews", ordered_json::array()).size()) {
      refuse("names no bufferView");
    }
    const ordered_json& stream_view = doc_["bufferViews"][view->get<size_t>()];
    const auto length = stream_view.find("byteLength");
    // A view without an unsigned byteLength is read as zero bytes.
    const uint64_t size = length != stream_view.end() && length->is_number_unsigned() ? length->get<uint64_t>() : 0;
    const char* bytes = AccessorReader(doc_, bin_).view_bytes(view->get<uint64_t>(), 0, size);

    draco::DecoderBuffer buffer;
    buffer.Init(bytes, size);
    draco::Decoder decoder;
    // Decoding as a point cloud accepts both kinds of stream. A mesh stream comes back as a
    // draco::Mesh, which the dynamic_cast below detects; for any other stream, mesh stays null.
    auto decoded = decoder.DecodePointCloudFromBuffer(&buffer);
    if (!decoded.ok()) {
      throw EngineError("the " + format_ + " input's Draco stream of " + where() +
                        " cannot be decoded: " + decoded.status().error_msg_string());
    }
    const std::unique_ptr<draco::PointCloud> cloud = std::move(decoded).value();
    const auto* mesh = dynamic_cast<const draco::Mesh*>(cloud.get());

    std::vector<Filled> filled = filled_by(primitive, draco);
    // A mesh's triangles need indices: the stream keeps its points in an order of its own.
    if (mesh != nullptr && mesh->num_faces() > 0 && !primitive.contains("indices")) {
      // Example: a stream of 10 faces gets an UNSIGNED_INT SCALAR accessor of count 30 with no
      // bufferView. It is put first so the indices are filled before the attributes, matching the
      // order filled_by gives.
      doc_["accessors"].push_back({{"componentType", kUnsignedInt}, {"count", uint64_t{mesh->num_faces()} * 3},
                                   {"type", "SCALAR"}});
      const uint64_t added = doc_["accessors"].size() - 1;
      doc_["meshes"][mesh_]["primitives"][primitive_]["indices"] = added;
      filled.insert(filled.begin(), Filled{"", added, 0});
    }
    // The empty semantic marks the indices; every other entry is read as an attribute of the
    // decoded cloud.
    for (const Filled& f : filled) fill(f.accessor, f.semantic.empty() ? indices(f, mesh) : values(f, *cloud));
  }

 private:
  std::string where() const {
    return "mesh " + std::to_string(mesh_) + " primitive " + std::to_string(primitive_);
  }

  [[noreturn]] void refuse(const std::string& what) const {
    throw EngineError("the glTF document is not valid: " + where() + "'s " + kDracoCompression + " " + what);
  }

  // Every filled accessor must count exactly what the stream decoded, so fill never receives more
  // or fewer elements than the accessor declares.
  void check_count(const Filled& f, uint64_t decoded, const char* what) const {
    const uint64_t count = doc_["accessors"][f.accessor]["count"].get<uint64_t>();
    if (decoded != count) {
      throw EngineError("the glTF document is not valid: " + where() + "'s Draco stream holds " +
                        std::to_string(decoded) + " " + what + ", but accessor " + std::to_string(f.accessor) +
                        (f.semantic.empty() ? "" : " (" + f.semantic + ")") + " counts " + std::to_string(count));
    }
  }

  std::vector<double> indices(const Filled& f, const draco::Mesh* mesh) const {
    // A point cloud has no faces, so its indices accessor passes only when it counts zero, and it
    // then gets an empty list.
    const uint64_t faces = mesh != nullptr ? mesh->num_faces() : 0;
    check_count(f, faces * 3, "indices");
    std::vector<double> out;
    if (mesh == nullptr) return out;
    out.reserve(faces * 3);
    // Each face gives its three corner point ids in order, so the output is a flat triangle list:
    // faces 0 and 1 give six values.
    for (draco::FaceIndex i(0); i < mesh->num_faces(); ++i) {
      for (const draco::PointIndex& corner : mesh->face(i)) out.push_back(corner.value());
    }
    return out;
  }

  std::vector<double> values(const Filled& f, const draco::PointCloud& cloud) const {
    // Draco ids are 32-bit, so a larger id from the JSON is treated as absent rather than
    // truncated.
    const draco::PointAttribute* attribute =
        f.stream_id <= UINT32_MAX ? cloud.GetAttributeByUniqueId(static_cast<uint32_t>(f.stream_id)) : nullptr;
    if (attribute == nullptr) {
      throw EngineError("the glTF document is not valid: " + where() + "'s Draco stream holds no attribute " +
                        std::to_string(f.stream_id) + " for " + f.semantic);
    }
    check_count(f, cloud.num_points(), "vertices");
    const ordered_json& accessor = doc_["accessors"][f.accessor];
    const auto shape = *type_shape(accessor["type"].get<std::string>());
    // The number of components per element is the product of the two numbers type_shape gives for
    // the accessor's type.
    const auto components = static_cast<int8_t>(shape.first * shape.second);
    const uint64_t type = accessor["componentType"].get<uint64_t>();
    const bool normalized = accessor.value("normalized", false);
    // Integers as they are: the accessor, not the stream, says what they stand for.
    const bool integers = attribute->data_type() != draco::DT_FLOAT32 && attribute->data_type() != draco::DT_FLOAT64;
    std::vector<double> out;
    out.reserve(size_t{cloud.num_points()} * components);
    std::vector<int64_t> whole(components);
    std::vector<double> real(components);
    // Walks points, not stored values: mapped_index turns each point into the index of its value,
    // because a stream may store one value for several points.
    for (draco::PointIndex p(0); p < cloud.num_points(); ++p) {
      const draco::AttributeValueIndex at = attribute->mapped_index(p);
      const bool read = integers ? attribute->ConvertValue<int64_t>(at, components, whole.data())
                                 : attribute->ConvertValue<double>(at, components, real.data());
      if (!read) {
        throw EngineError("the glTF document is not valid: " + where() + "'s Draco stream holds values of " +
                          f.semantic + " that cannot be read");
      }
      for (int c = 0; c < components; ++c) {
        const double v = integers ? static_cast<double>(whole[c]) : real[c];
        // For a normalized accessor, normalized_fraction turns each integer into a fraction
        // according to the component type; other accessors keep the raw number.
        out.push_back(normalized ? normalized_fraction(v, type) : v);
      }
    }
    return out;
  }

  ordered_json& doc_;
  const std::string& bin_;
  const std::string& format_;
  size_t mesh_;
  size_t primitive_;
};

}  // namespace

// Same walk and tests as decode_draco_streams, without decoding, so a caller learns beforehand
// which accessors will be filled rather than read from views.
std::set<uint64_t> draco_filled_accessors(const ordered_json& doc) {
  std::set<uint64_t> out;
  for (const auto& mesh : doc.value("meshes", ordered_json::array())) {
    for (const auto& primitive : mesh["primitives"]) {
      const ordered_json* draco = draco_of(primitive);
      if (draco == nullptr) continue;
      const std::vector<Filled> filled = filled_by(primitive, *draco);
      if (!needs_stream(doc, filled)) continue;
      for (const Filled& f : filled) out.insert(f.accessor);
    }
  }
  return out;
}

void decode_draco_streams(ordered_json& doc, const std::string& bin, const std::string& format,
                          const std::function<void(uint64_t, const std::vector<double>&)>& fill) {
  // Meshes and primitives are walked by index and looked up in the document each time, because the
  // document is changed during the walk.
  const size_t meshes = doc.value("meshes", ordered_json::array()).size();
  bool any = false;
  for (size_t m = 0; m < meshes; ++m) {
    const size_t primitives = doc["meshes"][m]["primitives"].size();
    for (size_t p = 0; p < primitives; ++p) {
      const ordered_json* draco = draco_of(doc["meshes"][m]["primitives"][p]);
      if (draco == nullptr) continue;
      any = true;
      // A primitive whose accessors all have views is not decoded, but its extension is still
      // removed below.
      if (needs_stream(doc, filled_by(doc["meshes"][m]["primitives"][p], *draco))) {
        StreamDecoder(doc, bin, format, m, p).run(fill);
      }
      // Members are looked up again: decoding may have added accessors.
      ordered_json& primitive = doc["meshes"][m]["primitives"][p];
      primitive["extensions"].erase(kDracoCompression);
      if (primitive["extensions"].empty()) primitive.erase("extensions");
    }
  }
  // The extension's name is dropped from the document only when at least one primitive carried the
  // extension.
  if (any) drop_extension_name(doc, kDracoCompression);
}

}  // namespace yelt::engine::mesh
