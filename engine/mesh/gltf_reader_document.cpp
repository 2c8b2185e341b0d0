#include "mesh/gltf_reader_document.h"

#include <map>
#include <set>
#include <sstream>

#include "engine_formats.h"
#include "mesh/glb_container.h"
#include "mesh/gltf_accessors.h"
#include "mesh/gltf_container.h"
#include "mesh/gltf_instancing.h"

namespace yelt::engine::mesh {
using nlohmann::ordered_json;

namespace {

template <typename T>
void append_as(std::string& bytes, double value) {
  const T v = static_cast<T>(value);
  bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Images the mesh reader cannot take: required, they leave nothing else to
// texture with, and the tiles would come out untextured.
void refuse_unread_images(const ordered_json& doc, const std::string& format) {
  const auto required = doc.find("extensionsRequired");
  if (required == doc.end() || !required->is_array()) return;
  for (const auto& name : *required) {
    for (const char* images : {"EXT_texture_webp", "KHR_texture_basisu"}) {
      if (name == images) {
        throw EngineError("the " + format + " input uses " + images +
                          ", whose images the engine does not read; it is carried whole only between glb and gltf");
      }
    }
  }
}

// Elements of an accessor without a view cost the file nothing: what all of
// them together may make the engine hold is bounded (64 MiB as floats).
constexpr uint64_t kMaxViewlessNumbers = uint64_t{1} << 24;

// Values the reader would need but cannot be given: meshopt streams.
void refuse_undecoded_compression(const ordered_json& doc, const std::string& format) {
  const auto refuse = [&] {
    throw EngineError("the " + format + " input uses " + std::string(kMeshoptCompression) +
                      ", which the engine does not decode; it is carried whole only between glb and gltf");
  };
  for (const auto& name : doc.value("extensionsRequired", ordered_json::array())) {
    if (name == kMeshoptCompression) refuse();
  }
  // Gathering leaves only a compression fallback without bytes beside the one buffer.
  if (doc.value("buffers", ordered_json::array()).size() > 1) refuse();
}

const ordered_json* draco_extension(const ordered_json& primitive) {
  const auto extensions = primitive.find("extensions");
  if (extensions == primitive.end() || !extensions->is_object()) return nullptr;
  const auto draco = extensions->find(kDracoCompression);
  return draco != extensions->end() && draco->is_object() ? &*draco : nullptr;
}

// The accessors the reader fills from Draco streams itself: each compressed
// primitive's indices and the attributes its stream holds, where they have no
// view (one with a view holds the same values uncompressed, read as any other).
std::set<uint64_t> draco_decoded_accessors(const ordered_json& doc) {
  std::set<uint64_t> decoded;
  const auto add = [&](const ordered_json& index) {
    if (!doc["accessors"][index.get<size_t>()].contains("bufferView")) decoded.insert(index.get<uint64_t>());
  };
  for (const auto& mesh : doc.value("meshes", ordered_json::array())) {
    for (const auto& primitive : mesh["primitives"]) {
      const ordered_json* draco = draco_extension(primitive);
      if (draco == nullptr) continue;
      if (primitive.contains("indices")) add(primitive["indices"]);
      const auto compressed = draco->find("attributes");
      if (compressed == draco->end() || !compressed->is_object()) continue;
      for (const auto& [semantic, id] : compressed->items()) {
        if (primitive["attributes"].contains(semantic)) add(primitive["attributes"][semantic]);
      }
    }
  }
  return decoded;
}

class Plainer {
 public:
  Plainer(GatheredGltf& gltf, std::set<uint64_t> decoded, std::set<uint64_t> instanced)
      : doc_(gltf.doc), bin_(gltf.bin), decoded_(std::move(decoded)), instanced_(std::move(instanced)) {}

  void run() {
    identity_bind_matrices();
    collect_roles();
    check_viewless_total();
    const AccessorReader reader(doc_, bin_);
    // Read every value first: the reader looks at the accessors being replaced.
    std::vector<std::pair<uint64_t, std::vector<double>>> replaced;
    for (const auto& [index, component] : wanted_) {
      const ordered_json& accessor = doc_["accessors"][index];
      const bool has_data = accessor.contains("bufferView");
      if (has_data && (component != kFloat || accessor["componentType"] == kFloat)) continue;
      replaced.emplace_back(index, reader.values(index));
    }
    for (auto& [index, values] : replaced) replace(index, values, wanted_[index]);
  }

 private:
  // A skin without inverse bind matrices has identity ones. Members are
  // looked up again after each change: a new member moves the others.
  void identity_bind_matrices() {
    const size_t skins = doc_.contains("skins") ? doc_["skins"].size() : 0;
    for (size_t s = 0; s < skins; ++s) {
      if (doc_["skins"][s].contains("inverseBindMatrices")) continue;
      const size_t joints = doc_["skins"][s]["joints"].size();
      std::vector<double> values(joints * 16, 0.0);
      for (size_t j = 0; j < joints; ++j) {
        for (size_t d = 0; d < 4; ++d) values[j * 16 + d * 5] = 1.0;
      }
      doc_["accessors"].push_back({{"componentType", kFloat}, {"count", joints}, {"type", "MAT4"}});
      const size_t index = doc_["accessors"].size() - 1;
      replace(index, values, kFloat);
      doc_["skins"][s]["inverseBindMatrices"] = index;
    }
  }

  void check_viewless_total() const {
    uint64_t total = 0;
    for (const auto& [index, component] : wanted_) {
      const ordered_json& accessor = doc_["accessors"][index];
      if (accessor.contains("bufferView")) continue;
      const auto shape = *type_shape(accessor["type"].get<std::string>());
      uint64_t numbers = 0;
      // One too large to read whole is refused on its own when read.
      if (__builtin_mul_overflow(accessor["count"].get<uint64_t>(), shape.first * shape.second, &numbers) ||
          numbers > kMaxAccessorNumbers) {
        continue;
      }
      if (__builtin_add_overflow(total, numbers, &total) || total > kMaxViewlessNumbers) {
        throw EngineError("the glTF document's accessors without a bufferView claim more than " +
                          std::to_string(kMaxViewlessNumbers) + " numbers in all, more than the engine makes up for one file");
      }
    }
  }

  // What each accessor the reader reads must be: indices and joints whole numbers, the rest floats.
  void collect_roles() {
    // What a Draco stream holds the reader decodes itself, into the accessors as they are.
    const auto want = [&](const ordered_json& index, uint64_t component) {
      if (index.is_number_unsigned() && !decoded_.count(index.get<uint64_t>())) {
        wanted_.emplace(index.get<uint64_t>(), component);
      }
    };
    for (const auto& mesh : doc_.value("meshes", ordered_json::array())) {
      for (const auto& primitive : mesh["primitives"]) {
        if (primitive.contains("indices")) want(primitive["indices"], kUnsignedInt);
        for (const auto& [semantic, index] : primitive["attributes"].items()) {
          want(index, semantic.rfind("JOINTS_", 0) == 0 ? kUnsignedShort : kFloat);
        }
        for (const auto& target : primitive.value("targets", ordered_json::array())) {
          for (const auto& [semantic, index] : target.items()) want(index, kFloat);
        }
      }
    }
    for (const auto& skin : doc_.value("skins", ordered_json::array())) want(skin["inverseBindMatrices"], kFloat);
    for (const uint64_t index : instanced_) wanted_.emplace(index, kFloat);
    for (const auto& animation : doc_.value("animations", ordered_json::array())) {
      for (const auto& sampler : animation["samplers"]) {
        want(sampler["input"], kFloat);
        want(sampler["output"], kFloat);
      }
    }
  }

  // Accessor `index` becomes a dense one of `component` holding `values`.
  void replace(uint64_t index, const std::vector<double>& values, uint64_t component) {
    std::string bytes;
    for (const double v : values) {
      switch (component) {
        case kUnsignedByte: append_as<uint8_t>(bytes, v); break;
        case kUnsignedShort: append_as<uint16_t>(bytes, v); break;
        case kUnsignedInt: append_as<uint32_t>(bytes, v); break;
        default: append_as<float>(bytes, v); break;
      }
    }
    pad_to_four(bin_, '\0');
    doc_["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", bin_.size()}, {"byteLength", bytes.size()}});
    bin_ += bytes;
    const size_t view = doc_["bufferViews"].size() - 1;
    ordered_json& accessor = doc_["accessors"][index];
    ordered_json plain = {{"bufferView", view},
                          {"componentType", component},
                          {"count", accessor["count"]},
                          {"type", accessor["type"]}};
    if (accessor.contains("name")) plain["name"] = accessor["name"];
    accessor = std::move(plain);
  }

  ordered_json& doc_;
  std::string& bin_;
  const std::set<uint64_t> decoded_;     // filled by the reader from Draco streams
  const std::set<uint64_t> instanced_;   // where GPU instances stand, read as floats
  std::map<uint64_t, uint64_t> wanted_;  // accessor to the component type the reader needs
};

}  // namespace

std::optional<ReaderDocument> gltf_for_reader(const std::filesystem::path& input, const std::string& format,
                                              const ProgressFn& progress, double from, double to) {
  auto gathered = read_gathered_gltf(input, format, progress, from, to);
  if (!gathered) return std::nullopt;
  refuse_undecoded_compression(gathered->doc, format);
  refuse_unread_images(gathered->doc, format);
  Plainer(*gathered, draco_decoded_accessors(gathered->doc), gpu_instance_accessors(gathered->doc)).run();
  expand_gpu_instances(gathered->doc, gathered->bin);
  if (!gathered->bin.empty()) gathered->doc["buffers"] = ordered_json::array({{{"byteLength", gathered->bin.size()}}});
  std::ostringstream out;
  write_gathered_gltf(out, *gathered, format == kGlb);
  return ReaderDocument{std::move(out).str(), std::move(gathered->warnings)};
}

}  // namespace yelt::engine::mesh
