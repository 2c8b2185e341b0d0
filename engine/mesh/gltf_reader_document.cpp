#include "mesh/gltf_reader_document.h"

#include <map>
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

class Plainer {
 public:
  explicit Plainer(GatheredGltf& gltf) : doc_(gltf.doc), bin_(gltf.bin) {}

  void run() {
    identity_bind_matrices();
    collect_roles();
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

  // What each accessor the reader reads must be: indices and joints whole numbers, the rest floats.
  void collect_roles() {
    const auto want = [&](const ordered_json& index, uint64_t component) {
      if (index.is_number_unsigned()) wanted_.emplace(index.get<uint64_t>(), component);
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
  std::map<uint64_t, uint64_t> wanted_;  // accessor to the component type the reader needs
};

}  // namespace

std::optional<ReaderDocument> gltf_for_reader(const std::filesystem::path& input, const std::string& format,
                                              const ProgressFn& progress, double from, double to) {
  auto gathered = read_gathered_gltf(input, format, progress, from, to);
  if (!gathered) return std::nullopt;
  refuse_unread_images(gathered->doc, format);
  expand_gpu_instances(gathered->doc, gathered->bin);
  Plainer(*gathered).run();
  if (!gathered->bin.empty()) gathered->doc["buffers"] = ordered_json::array({{{"byteLength", gathered->bin.size()}}});
  std::ostringstream out;
  write_gathered_gltf(out, *gathered, format == kGlb);
  return ReaderDocument{std::move(out).str(), std::move(gathered->warnings)};
}

}  // namespace yelt::engine::mesh
